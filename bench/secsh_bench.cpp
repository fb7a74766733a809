/*
 * Google Benchmark timings of secsh Marshal and Unmarshal for a small dial request and for an
 * upload record carrying 64 KiB of data. The shared Encode and Decode templates report items and
 * bytes per iteration.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "extender_protocol/messages.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"

namespace {

using extender_protocol::CarrierFileUpload;
using extender_protocol::DialRequest;

DialRequest Dial() { return {extender_protocol::DialVersion, "f3b2c1d0-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "tcp", "10.20.30.40:3389"}; }

CarrierFileUpload Payload() {
  CarrierFileUpload part{extender_protocol::CarrierVersion, 3, 10, false, 655360, "", "report.pdf", {}};
  // The 64 KiB of data make this record's cost dominated by copying bytes.
  part.Data.assign(64 * 1024, 0xA5);
  return part;
}

template <class R>
void Encode(benchmark::State& state, const R& record) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto [bytes, err] = secsh::Marshal(record);
    if (err) state.SkipWithError(err.Message().c_str());
    // Byte throughput assumes that every iteration encodes to the size seen last.
    size = bytes.size();
    // Keeps the encoded buffer observable, so the Marshal call cannot be optimised away.
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <class R>
void Decode(benchmark::State& state, const R& record) {
  // Encoding happens once before the loop, so only Unmarshal is timed.
  const std::vector<std::uint8_t> bytes = secsh::Marshal(record).value;
  for (auto _ : state) {
    // A fresh record each iteration means every decode starts from default values; constructing it
    // is timed too.
    R decoded;
    if (auto err = secsh::Unmarshal(bytes, decoded)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(&decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodeDialRequest(benchmark::State& state) { Encode(state, Dial()); }
void BM_DecodeDialRequest(benchmark::State& state) { Decode(state, Dial()); }
void BM_Encode64KiBPayload(benchmark::State& state) { Encode(state, Payload()); }
void BM_Decode64KiBPayload(benchmark::State& state) { Decode(state, Payload()); }

BENCHMARK(BM_EncodeDialRequest);
BENCHMARK(BM_DecodeDialRequest);
BENCHMARK(BM_Encode64KiBPayload);
BENCHMARK(BM_Decode64KiBPayload);

}  // namespace
