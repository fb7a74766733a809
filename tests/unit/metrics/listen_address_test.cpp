#include <gtest/gtest.h>

#include "metrics/listen_address.hpp"

namespace {

TEST(ListenAddressTest, TakesIPAddressesAndPortsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string endpoint;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:9464", "0.0.0.0:9464"},
      {"[::1]:9464", "[::1]:9464"},
      {"[::]:80", "[::]:80"},
      {"9464", "127.0.0.1:9464"},  // a port alone stays on this host
      {":9464", "127.0.0.1:9464"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"", ""},
      {"localhost:9464", ""},  // a name would need a lookup
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:94x", ""},
      {"::1:9464", ""},  // an IPv6 address without brackets has no port
      {"[::1]", ""},
      {"256.0.0.1:9464", ""},
      {"prefix/127.0.0.1:9464", ""},
      {"127.0.0.1:9464 ", ""},
  };
  for (const auto& c : cases) {
    auto [endpoint, err] = metrics::ParseListenAddress(c.text);
    if (c.endpoint.empty()) {
      ASSERT_TRUE(err) << "'" << c.text << "' was taken";
      EXPECT_EQ(err.Message(), "\"" + c.text +
                                   "\" is not an IP address and port (host:port, [v6]:port or a port alone)");
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    std::ostringstream shown;
    shown << endpoint;
    EXPECT_EQ(shown.str(), c.endpoint) << c.text;
  }
}

}  // namespace
