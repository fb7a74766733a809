/*
 * Decodes the profile-data JSON a server sends into ProfileData and its WebServiceObject items,
 * and encodes the form-login list as JSON. DecodeProfileData parses the bytes and hands the
 * top-level object to a ProfileFields helper. Each Field call looks up a key regardless of letter
 * case and picks a take overload by the member's C++ type. An array of items recurses through
 * fillItem, using a nested ProfileFields that writes to the same error slot, so the first type
 * mismatch anywhere in the document is the one reported. Decoding goes on past a mismatch, so a
 * returned ProfileData can be partly filled while an error is set.
 */
#include "carrier/profile_data.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <strings.h>

#include "textfmt/textfmt.hpp"

namespace carrier {
namespace {

namespace json = boost::json;

// Lengths are compared first, so strncasecmp only sees keys of equal size: "sessionid" matches
// "SessionID", but "Session" does not.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Fills members from an object's keys; a value of the wrong type is remembered and skipped.
class ProfileFields {
 public:
  ProfileFields(const json::object& object, errors::Error& err) : object_(object), err_(err) {}

  template <class T>
  void Field(std::string_view name, T& into) {
    // Every key is scanned, not just the first match. An object holding the same name in two
    // letter cases has each non-null value taken in object order, and a null leaves the member as
    // it was.
    for (const auto& [key, value] : object_) {
      if (sameKey(key, name) && !value.is_null()) take(name, value, into);
    }
  }

 private:
  void mismatch(std::string_view name, std::string_view wanted) {
    // Only the first mismatch is kept. err_ is shared with nested item decoders, so later
    // mismatches at any depth are dropped.
    if (!err_) err_ = textfmt::Errorf("profile data: %s is not %s", std::string(name), std::string(wanted));
  }
  void take(std::string_view name, const json::value& value, std::string& into) {
    if (value.is_string()) into = value.as_string(); else mismatch(name, "a string");
  }
  void take(std::string_view name, const json::value& value, bool& into) {
    if (value.is_bool()) into = value.as_bool(); else mismatch(name, "a boolean");
  }
  void take(std::string_view name, const json::value& value, std::int64_t& into) {
    if (value.is_int64()) {
      into = value.as_int64();
    } else if (value.is_uint64() && value.as_uint64() <= INT64_MAX) {
      into = static_cast<std::int64_t>(value.as_uint64());
    } else {
      mismatch(name, "an integer");
    }
  }
  void take(std::string_view name, const json::value& value, std::vector<std::string>& into) {
    if (!value.is_array()) return mismatch(name, "an array");
    // Clearing first means a second matching key replaces the list rather than extending it.
    into.clear();
    for (const auto& e : value.as_array()) {
      // One slot is appended per entry, so positions follow the input: ["a", null, 3] gives "a",
      // "" and "", and the 3 also records a mismatch.
      into.emplace_back();
      if (e.is_string()) into.back() = e.as_string(); else if (!e.is_null()) mismatch(name, "an array of strings");
    }
  }
  void take(std::string_view name, const json::value& value, std::vector<WebServiceObject>& into) {
    if (!value.is_array()) return mismatch(name, "an array");
    into.clear();
    for (const auto& e : value.as_array()) {
      // As with strings, a null or non-object entry still leaves a default WebServiceObject in its
      // place.
      into.emplace_back();
      if (e.is_object()) {
        fillItem(e.as_object(), into.back());
      } else if (!e.is_null()) {
        mismatch(name, "an array of objects");
      }
    }
  }
  // The key spellings mix styles, but since matching ignores case, "sessionid" or "USERNAME" fill
  // the same members.
  void fillItem(const json::object& object, WebServiceObject& item) {
    ProfileFields f(object, err_);
    f.Field("SessionID", item.SessionID);
    f.Field("RandomKey", item.RandomKey);
    f.Field("address", item.Address);
    f.Field("Hostname", item.Hostname);
    f.Field("login_page_url", item.LoginPageURL);
    f.Field("username", item.Username);
    f.Field("password", item.Password);
    f.Field("username_field_name", item.UsernameFieldName);
    f.Field("password_field_name", item.PasswordFieldName);
    f.Field("login_request_url", item.LoginRequestURL);
    f.Field("login_request_password_property", item.LoginRequestPasswordProperty);
    f.Field("auth_type", item.AuthType);
    f.Field("role_name", item.RoleName);
    f.Field("allowed_domains", item.AllowedDomains);
    f.Field("use_sso", item.UseSSO);
    f.Field("sso_cookie", item.SSOCookie);
    f.Field("sso_cookie_expires", item.SSOCookieExpires);
  }

  const json::object& object_;
  errors::Error& err_;
};

}  // namespace

std::string WebServiceObject::String() const {
  // The twelve placeholders pair with the twelve arguments by position, so a field added to one
  // list must be added to the other.
  return textfmt::Sprintf(
      "session_id: '%s' address: '%s' hostname: '%s' login_page_url: '%s' username: '%s' username_field_name: '%s' "
      "password_field_name: '%s' login_request_url: '%s' login_request_password_property: '%s' auth_type: '%s' "
      "role_name: '%s' allowed_domains: '%v'",
      SessionID, Address, Hostname, LoginPageURL, Username, UsernameFieldName, PasswordFieldName, LoginRequestURL,
      LoginRequestPasswordProperty, AuthType, RoleName, AllowedDomains);
}

errors::Result<ProfileData> DecodeProfileData(std::span<const std::uint8_t> text) {
  boost::system::error_code ec;
  // The bytes are viewed in place as characters, and a parse failure returns boost's error
  // message.
  json::value parsed = json::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), ec);
  if (ec) return textfmt::Errorf("profile data: %s", ec.message());
  // A document that is just null decodes to an all-default ProfileData with no error.
  if (parsed.is_null()) return ProfileData{};
  if (!parsed.is_object()) return errors::New("profile data: not a JSON object");
  ProfileData profile;
  errors::Error err;
  ProfileFields f(parsed.as_object(), err);
  f.Field("Items", profile.Items);
  f.Field("WebProxyCert", profile.WebProxyCert);
  f.Field("WebProxyAddr", profile.WebProxyAddr);
  f.Field("WebProxyHTTPPort", profile.WebProxyHTTPPort);
  f.Field("WebProxyHTTPSPort", profile.WebProxyHTTPSPort);
  f.Field("RoleName", profile.RoleName);
  f.Field("AllowedDomains", profile.AllowedDomains);
  f.Field("DisableFileTransfers", profile.DisableFileTransfers);
  f.Field("Timezone", profile.Timezone);
  // The profile is returned alongside any recorded error, so callers can still read the fields
  // that decoded.
  return {std::move(profile), err};
}

std::string EncodeParams(const std::vector<Param>& params) {
  json::array input;
  for (const auto& p : params) {
    input.push_back(json::object{{"hostname", p.Hostname},
                                 {"url", p.URL},
                                 {"username", p.Username},
                                 {"password", p.Password},
                                 {"usernameField", p.UsernameField},
                                 {"passwordField", p.PasswordField}});
  }
  // json::object keeps insertion order, which fixes the key order of each entry. An empty list
  // serializes as {"input":[]}.
  return json::serialize(json::object{{"input", std::move(input)}});
}

}  // namespace carrier
