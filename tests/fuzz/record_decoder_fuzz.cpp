// Decodes arbitrary bytes as catalogue records. Any record that decodes must encode again, no
// larger than the input, and decode from that to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "extender_protocol/messages.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"

namespace {

using namespace extender_protocol;

template <class R>
void decode(std::span<const std::uint8_t> input) {
  R record;
  if (secsh::Unmarshal(input, record)) return;
  auto [bytes, err] = secsh::Marshal(record);
  if (err || bytes.size() > input.size()) std::abort();
  R again;
  if (secsh::Unmarshal(bytes, again) || !(again == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  decode<DialRequest>(input);
  decode<RegistrationReply>(input);
  decode<TargetRegistrationReply>(input);
  decode<UDPDatagram>(input);
  decode<CarrierDialRequest>(input);
  decode<CarrierFileUploadResponse>(input);
  decode<CarrierFileUploadRequest>(input);
  decode<CarrierFileUpload>(input);
  decode<CarrierFileDeleteRequest>(input);
  decode<CarrierFileDownloadResponse>(input);
  decode<UpgradeFileUpload>(input);
  decode<StatusMessageRequest_v6>(input);
  decode<CarrierKioskPasswordResponse>(input);
  return 0;
}
