/*
 * Turns the profile's web-service items into form-login entries and basic-authentication
 * credentials, and puts such credentials into a URL. resolveFormLogins reduces each item's login
 * page, or the service URL, to an origin with OriginOf; the caller then applies fillBasicAuthCreds
 * to the service URL.
 */
#include "carrier/form_logins.hpp"

#include <boost/url/parse.hpp>

#include "logging/logging.hpp"
#include "textfmt/clip.hpp"

namespace carrier {
namespace {

std::string lowerScheme(std::string_view scheme) {
  std::string out(scheme);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

errors::Result<std::string> OriginOf(std::string_view address) {
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) return errors::New(url.error().message());
  std::string scheme = lowerScheme(url->scheme());
  std::string host = url->host_address();
  std::string origin = scheme + "://" + host;
  std::string port(url->port());
  if (port.empty()) return origin;
  if ((port == "80" && scheme == "http") || (port == "443" && scheme == "https")) {
    logging::Debugf("Using standard port, removing port number");
    return origin;
  }
  return origin + ":" + port;
}

FormLogins resolveFormLogins(const std::vector<WebServiceObject>& items, std::string_view webServiceURL) {
  FormLogins logins;
  for (const auto& item : items) {
    if (item.UseSSO) continue;
    logging::Debugf("webserviceurl: %s", textfmt::Clip(webServiceURL));
    logging::Debugf("loginpageurl: %s", textfmt::Clip(item.LoginPageURL));
    // An item without a login page takes the service URL for its page origin but gets an empty
    // login origin.
    std::string_view page = item.LoginPageURL.empty() ? webServiceURL : std::string_view(item.LoginPageURL);
    auto pageOrigin = OriginOf(page);
    if (pageOrigin.err) {
      logging::Errorf("Failed to parse loginPageUrl: %s", pageOrigin.err);
      continue;
    }
    // Checked after parsing, so a bad login page is logged even for an item with no username.
    if (item.Username.empty()) continue;
    std::string loginOrigin = item.LoginPageURL.empty() ? "" : pageOrigin.value;
    logins.params.push_back(
        {pageOrigin.value, loginOrigin, item.Username, item.Password, item.UsernameFieldName, item.PasswordFieldName});
    // Only the first BASIC item counts: username "u" and password "p" give "u:p@".
    if (item.AuthType == "BASIC" && logins.basicCreds.empty()) {
      logins.basicCreds = item.Username + ":" + item.Password + "@";
    }
  }
  return logins;
}

std::string fillBasicAuthCreds(std::string_view address, std::string_view credentials) {
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) {
    logging::Errorf("Failed to parse url %s", url.error().message());
    return std::string(address);
  }
  auto separator = address.find("://");
  if (separator == std::string_view::npos) return std::string(address);
  return lowerScheme(url->scheme()) + "://" + std::string(credentials) + std::string(address.substr(separator + 3));
}

}  // namespace carrier
