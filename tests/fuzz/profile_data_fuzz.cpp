// Reads arbitrary bytes as a web-application dial's profile data and builds the form-login list
// from whatever was decoded, as a launch does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carrier/form_logins.hpp"
#include "carrier/profile_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [profile, err] = carrier::DecodeProfileData(std::span(data, size));
  std::string start = profile.WebProxyAddr.empty() ? "https://app.example/" : profile.WebProxyAddr;
  auto logins = carrier::resolveFormLogins(profile.Items, start);
  std::string input = carrier::EncodeParams(logins.params);
  if (input.rfind("{\"input\":[", 0) != 0) __builtin_trap();
  if (!logins.basicCreds.empty()) carrier::fillBasicAuthCreds(start, logins.basicCreds);
  for (const auto& item : profile.Items) (void)item.String();
  return 0;
}
