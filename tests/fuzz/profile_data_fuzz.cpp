// Reads arbitrary bytes as a web-application dial's profile data, builds the form-login list from
// whatever was decoded, and checks its texts as environment values, as a launch does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carrier/env_value.hpp"
#include "carrier/form_logins.hpp"
#include "carrier/profile_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [profile, err] = carrier::DecodeProfileData(std::span(data, size));
  std::string start = profile.WebProxyAddr.empty() ? "https://app.example/" : profile.WebProxyAddr;
  auto logins = carrier::resolveFormLogins(profile.Items, start);
  std::string input = carrier::EncodeParams(logins.params);
  if (input.rfind("{\"input\":[", 0) != 0) __builtin_trap();
  if (!logins.basicCreds.empty()) start = carrier::fillBasicAuthCreds(start, logins.basicCreds);
  for (const auto& item : profile.Items) (void)item.String();
  for (const std::string& value : {start, profile.RoleName, profile.Timezone, profile.WebProxyCert}) {
    auto problem = carrier::EnvValueProblem(value);
    if (problem.empty() && value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
