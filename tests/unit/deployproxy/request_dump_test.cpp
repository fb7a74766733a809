/*
 * Checks how the deploy proxy canonicalizes header names and dumps a request for its log. A
 * canonical key has its first letter and each letter after a hyphen in upper case, and the rest in
 * lower case. The dump is the request line, then a Host line, then the remaining headers with
 * lower-cased names. Both authorization headers are left out, whatever their case.
 */
#include <gtest/gtest.h>

#include "deployproxy/request_dump.hpp"

namespace {

TEST(RequestDumpTest, CanonicalHeaderKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-morvane-zirovize-authorization", "X-Morvane-Zirovize-Authorization"},
      {"www-authenticate", "Www-Authenticate"},
      {"x--y", "X--Y"},
      {"1st-value", "1st-Value"},
      // A name that is not an HTTP token is left as it is.
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& [name, canonical] : cases) EXPECT_EQ(deployproxy::canonicalHeaderKey(name), canonical) << name;
}

// The line feed in the X-Note value is written as backslash-n, so a value cannot start a new
// header line in the dump; no line feed follows the last header.
TEST(RequestDumpTest, LeavesOutBothAuthorizationHeaders) {
  std::vector<net::HttpHeader> headers = {{"Content-Type", "application/json"},
                                          {"authorization", "Bearer host-token"},
                                          {"X-MORVANE-ZIROVIZE-AUTHORIZATION", "Basic c2VjcmV0"},
                                          {"Accept", "*/*"},
                                          {"X-Note", "a\nForged: line"}};
  std::string dump = deployproxy::formatRequest("POST", "https://server/host-store/api/v1/hosts/deploy", "HTTP/1.1",
                                                "server", headers);
  EXPECT_EQ(dump,
            "POST https://server/host-store/api/v1/hosts/deploy HTTP/1.1\n"
            "Host: server\n"
            "content-type: application/json\n"
            "accept: */*\n"
            "x-note: a\\nForged: line");
}

}  // namespace
