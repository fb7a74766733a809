// The session's JSON documents, image references and login origins.
#include <gtest/gtest.h>

#include "carrier/container_image.hpp"
#include "carrier/form_logins.hpp"
#include "carrier/profile_data.hpp"

namespace {

// Turns text into the byte vector the profile decoder takes.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ImageNameTest, ComponentsTagAndNoRegistryPort) {
  struct Case {
    const char* reference;
    bool valid;
  };
  // A registry with a port fails even with a valid tag, as do the mixed-case name, an empty
  // component, an empty tag, a leading dash, a space, a semicolon and the empty string.
  const Case cases[] = {
      {"morvane/web-browser", true},
      {"registry.example.com/team/firefox:1.2.3", true},
      {"morvane/web-browser:7.1.0_rc.2", true},
      {"a", true},
      {"registry:5000/team/firefox:1", false},
      {"Morvane/Web__Browser", false},
      {"a//b", false},
      {"a/b:", false},
      {"-a", false},
      {"a b", false},
      {"a;b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(carrier::validateContainerImageName(c.reference), c.valid) << c.reference;
}

TEST(OriginTest, StandardPortsDropped) {
  struct Case {
    const char* address;
    const char* origin;
  };
  // A port is dropped only when it is the default for the scheme, so 80 stays on https. The scheme
  // is lowercased while the host keeps its case, and an IPv6 host loses its brackets.
  const Case cases[] = {
      {"https://login.example.com:443/form?x=1", "https://login.example.com"},
      {"http://login.example.com:80/", "http://login.example.com"},
      {"http://login.example.com:8080/a", "http://login.example.com:8080"},
      {"https://login.example.com:80/", "https://login.example.com:80"},
      {"HTTPS://Host.Example/", "https://Host.Example"},
      {"http://[::1]:8443/", "http://::1:8443"},
  };
  for (const auto& c : cases) {
    auto [origin, err] = carrier::OriginOf(c.address);
    EXPECT_FALSE(err) << c.address;
    EXPECT_EQ(origin, c.origin) << c.address;
  }
  // A host with a space is an error rather than an origin.
  EXPECT_TRUE(carrier::OriginOf("http://bad host/").err);
}

TEST(BasicCredsTest, InsertedAfterTheFirstSchemeSeparator) {
  // Only the first :// is used, so a URL in the query stays untouched. Text without a scheme, or
  // with a bad host, comes back unchanged.
  EXPECT_EQ(carrier::fillBasicAuthCreds("https://app.example/x?next=http://other/", "u:p@"),
            "https://u:p@app.example/x?next=http://other/");
  EXPECT_EQ(carrier::fillBasicAuthCreds("app.example/x", "u:p@"), "app.example/x");
  EXPECT_EQ(carrier::fillBasicAuthCreds("http://bad host/", "u:p@"), "http://bad host/");
}

// Builds a login item whose password is pw- plus the user name, so the expected credentials show
// which item supplied them.
carrier::WebServiceObject Item(std::string login, std::string user, std::string auth, bool sso = false) {
  carrier::WebServiceObject item;
  item.LoginPageURL = std::move(login);
  item.Username = std::move(user);
  item.Password = "pw-" + item.Username;
  item.UsernameFieldName = "user";
  item.PasswordFieldName = "pass";
  item.AuthType = std::move(auth);
  item.UseSSO = sso;
  return item;
}

TEST(FormLoginsTest, ItemsInOrderFirstBasicWinsSsoSkipped) {
  std::vector<carrier::WebServiceObject> items{
      Item("", "sso-user", "BASIC", true),
      Item("", "anna", "FORM"),
      Item("https://login.example:443/a", "bob", "BASIC"),
      Item("http://bad host/", "carl", "BASIC"),
      Item("", "", "BASIC"),
      Item("http://login.example:8080/b", "dora", "BASIC"),
  };
  // Of the six items, the SSO one, the one with a bad host and the one with no user name give no
  // parameters. A FORM item without a login page takes the service URL's origin as hostname and an
  // empty URL. Only bob, the first BASIC item, fills basicCreds.
  auto logins = carrier::resolveFormLogins(items, "https://app.example:9443/start");
  ASSERT_EQ(logins.params.size(), 3u);
  EXPECT_EQ(logins.params[0].Hostname, "https://app.example:9443");
  EXPECT_EQ(logins.params[0].URL, "");
  EXPECT_EQ(logins.params[1].Hostname, "https://login.example");
  EXPECT_EQ(logins.params[1].URL, "https://login.example");
  EXPECT_EQ(logins.params[2].URL, "http://login.example:8080");
  EXPECT_EQ(logins.basicCreds, "bob:pw-bob@");
  // Encoding keeps the field order shown and writes an empty list for no parameters.
  EXPECT_EQ(carrier::EncodeParams({logins.params[0]}),
            R"({"input":[{"hostname":"https://app.example:9443","url":"","username":"anna","password":"pw-anna",)"
            R"("usernameField":"user","passwordField":"pass"}]})");
  EXPECT_EQ(carrier::EncodeParams({}), R"({"input":[]})");
}

TEST(ProfileDataTest, KeysInAnyCaseWrongTypesKeepTheRest) {
  // Keys match in any case and unknown ones are ignored. A value of the wrong type, such as the
  // text for DisableFileTransfers, makes err true while the other fields are still filled.
  auto [profile, err] = carrier::DecodeProfileData(Bytes(R"({
    "items": [{"USERNAME": "anna", "Password": "s=cret\nx", "auth_type": "BASIC", "use_sso": false,
               "allowed_domains": ["a"], "unknown": 1}],
    "webproxyaddr": "10.0.0.1", "WebProxyHTTPPort": 18080, "AllowedDomains": ["x.example", "<y>"],
    "DisableFileTransfers": "yes", "Timezone": "Europe/Vienna", "Extra": {"a": 1}})"));
  EXPECT_TRUE(err);
  ASSERT_EQ(profile.Items.size(), 1u);
  EXPECT_EQ(profile.Items[0].Username, "anna");
  EXPECT_EQ(profile.Items[0].Password, "s=cret\nx");
  EXPECT_EQ(profile.WebProxyAddr, "10.0.0.1");
  EXPECT_EQ(profile.WebProxyHTTPPort, 18080);
  EXPECT_EQ(profile.AllowedDomains, (std::vector<std::string>{"x.example", "<y>"}));
  EXPECT_FALSE(profile.DisableFileTransfers);
  EXPECT_EQ(profile.Timezone, "Europe/Vienna");

  // Broken JSON, a top level that is not an object, and Items that is not a list are errors, but
  // null decodes without one.
  const char* broken[] = {"{", "[1]", "\"text\"", "{\"Items\": 5}"};
  for (const char* text : broken) EXPECT_TRUE(carrier::DecodeProfileData(Bytes(text)).err) << text;
  EXPECT_FALSE(carrier::DecodeProfileData(Bytes("null")).err);
}

TEST(ProfileDataTest, TextFormNeverHoldsSecrets) {
  auto item = Item("https://l.example/", "anna", "BASIC");
  item.RandomKey = "random-key-7";
  item.SSOCookie = "cookie-9";
  item.AllowedDomains = {"a.example", "b.example"};
  // String shows the user name and the allowed domains in brackets, but not the password, random
  // key or SSO cookie.
  std::string text = item.String();
  EXPECT_NE(text.find("username: 'anna'"), std::string::npos);
  EXPECT_NE(text.find("allowed_domains: '[a.example b.example]'"), std::string::npos);
  for (const char* secret : {"pw-anna", "random-key-7", "cookie-9"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
