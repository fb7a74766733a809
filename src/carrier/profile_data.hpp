#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "errors/error.hpp"

// The JSON documents of a web-application session: what the server sends in a dial's profile
// data, and the form-login list handed to the container.
namespace carrier {

// One web service item; key names are the server's.
struct WebServiceObject {
  std::string SessionID;
  std::string RandomKey;
  std::string Address;
  std::string Hostname;
  std::string LoginPageURL;
  std::string Username;
  std::string Password;
  std::string UsernameFieldName;
  std::string PasswordFieldName;
  std::string LoginRequestURL;
  std::string LoginRequestPasswordProperty;
  std::string AuthType;
  std::string RoleName;
  std::vector<std::string> AllowedDomains;
  bool UseSSO = false;
  std::string SSOCookie;
  std::string SSOCookieExpires;

  // For log lines: never the password, the random key or the single sign-on cookie.
  std::string String() const;
};

struct ProfileData {
  std::vector<WebServiceObject> Items;
  std::string WebProxyCert;
  std::string WebProxyAddr;
  std::int64_t WebProxyHTTPPort = 0;
  std::int64_t WebProxyHTTPSPort = 0;
  std::string RoleName;
  std::vector<std::string> AllowedDomains;
  bool DisableFileTransfers = false;
  std::string Timezone;
};

// Decodes the profile data. Keys match whatever their letter case, unknown keys are ignored. A
// value of the wrong type is an error, but the members decoded before and after it are kept.
errors::Result<ProfileData> DecodeProfileData(std::span<const std::uint8_t> json);

// One entry of the form-login list.
struct Param {
  std::string Hostname;
  std::string URL;
  std::string Username;
  std::string Password;
  std::string UsernameField;
  std::string PasswordField;
};

// {"input":[...]} with the keys of each entry in a fixed order.
std::string EncodeParams(const std::vector<Param>& params);

}  // namespace carrier
