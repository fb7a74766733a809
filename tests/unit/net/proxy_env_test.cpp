#include "net/proxy_env.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NoProxyMatches, EntryForms) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      {"*", "anything.example", "443", true},
      {"", "server.example", "443", false},
      {"server.example", "server.example", "443", true},
      {"server.example", "SERVER.Example", "443", true},
      {"server.example", "eu.server.example", "443", true},
      {"server.example", "otherserver.example", "443", false},
      {".server.example", "eu.server.example", "443", true},
      {".server.example", "server.example", "443", true},
      {"*.server.example", "eu.server.example", "443", true},
      {"example", "server.example", "443", true},
      {"other.example, server.example:8443", "server.example", "8443", true},
      {"server.example:8443", "server.example", "443", false},
      {" a.test ,, b.test ", "b.test", "443", true},
      {"10.1.2.3", "10.1.2.3", "443", true},
      {"10.1.2.3", "10.1.2.4", "443", false},
      {"10.1.2.3:443", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"::1", "::1", "443", true},
      {"[fd00::1]:443", "fd00::1", "443", true},
      {"fd00::/16", "fd00::abcd", "443", true},
      {"localhost", "127.0.0.1", "443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.noProxy << " / " << c.host << ":" << c.port);
    EXPECT_EQ(net::NoProxyMatches(c.noProxy, c.host, c.port), c.direct);
  }
}

TEST(ParseProxyUrl, HostPortAndCredentials) {
  auto [plain, err] = net::ParseProxyUrl("proxy.example:3128");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(plain.Address(), "proxy.example:3128");
  EXPECT_EQ(plain.authorization, "");

  auto [withUser, userErr] = net::ParseProxyUrl("http://user:pa%3Ass@[fd00::5]");
  ASSERT_FALSE(userErr) << userErr.Message();
  EXPECT_EQ(withUser.host, "fd00::5");
  EXPECT_EQ(withUser.Address(), "[fd00::5]:80");
  EXPECT_EQ(withUser.authorization, "Basic dXNlcjpwYTpzcw==");

  EXPECT_EQ(net::ParseProxyUrl("http://proxy.example:/").value.Address(), "proxy.example:80");

  // The error never repeats the setting, which may hold a password.
  auto socks = net::ParseProxyUrl("socks5://user:secret@proxy:1080").err;
  EXPECT_EQ(socks.Message(), "unsupported proxy scheme \"socks5\"");
}

}  // namespace
