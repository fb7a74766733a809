#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "carrier/profile_data.hpp"
#include "errors/error.hpp"

namespace carrier {

struct FormLogins {
  std::vector<Param> params;
  // "user:password@" of the first basic-authentication item; empty when there is none.
  std::string basicCreds;
};

// The form-login entries and the basic credentials of the profile's items, items with single
// sign-on left out. `webServiceURL` stands in for an item without a login page.
FormLogins resolveFormLogins(const std::vector<WebServiceObject>& items, std::string_view webServiceURL);

// Scheme, "://", host and a port unless it is the scheme's standard one.
errors::Result<std::string> OriginOf(std::string_view address);

// The address with the credentials after its "://"; unchanged when it does not parse or has
// no "://".
std::string fillBasicAuthCreds(std::string_view address, std::string_view credentials);

}  // namespace carrier
