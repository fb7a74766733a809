#include "net/http_target.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace {

TEST(HttpTarget, SplitsUrlsForConnectingAndForTheRequest) {
  struct Case {
    const char* url;
    net::HttpTarget want;
  };
  const Case cases[] = {
      {"HTTPS://Example.com/a/b?x=1#frag", {"https", "Example.com", "443", "Example.com:443", "Example.com", "/a/b?x=1"}},
      {"http://10.0.0.1:8080", {"http", "10.0.0.1", "8080", "10.0.0.1:8080", "10.0.0.1:8080", "/"}},
      {"wss://[::1]:9443/svc/a%2Fb", {"wss", "::1", "9443", "[::1]:9443", "[::1]:9443", "/svc/a%2Fb"}},
      {"wss://[0:0::1]/", {"wss", "::1", "443", "[::1]:443", "[0:0::1]", "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(parsed);
    auto t = net::ParseHttpTarget(*parsed);
    EXPECT_EQ(t.scheme, c.want.scheme);
    EXPECT_EQ(t.host, c.want.host);
    EXPECT_EQ(t.port, c.want.port);
    EXPECT_EQ(t.address, c.want.address);
    EXPECT_EQ(t.hostHeader, c.want.hostHeader);
    EXPECT_EQ(t.path, c.want.path);
  }
}

TEST(HttpTarget, HeaderFieldsCannotStartNewLines) {
  struct Case {
    net::HttpHeader header;
    const char* err;  // empty: accepted
  };
  const Case cases[] = {
      {{"Cookie", "a=b; c=d"}, ""},
      {{"X-Trace_1", ""}, ""},
      {{"", "v"}, "invalid header field name \"\""},
      {{"Bad Name", "v"}, "invalid header field name \"Bad Name\""},
      {{"X:Y", "v"}, "invalid header field name \"X:Y\""},
      {{"Cookie", "a=b\r\nX-Injected: 1"}, "invalid header field value for \"Cookie\""},
      {{"Cookie", std::string("a\0b", 3)}, "invalid header field value for \"Cookie\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.Name);
    EXPECT_EQ(net::CheckHeaders({{"Host-Ok", "x"}, c.header}).Message(), c.err);
  }
}

}  // namespace
