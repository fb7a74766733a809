#pragma once

#include <algorithm>
#include <ostream>
#include <string>

#include "configcheck/report.hpp"
#include "support/certs/test_ca.hpp"

// Configurations the checker's tests start from.
namespace configchecktest {

inline const std::string kSecret = "Zq9-client-secret-81";

inline const std::string& CaPem() {
  static const std::string pem = testca::TestCA().Self().PEM();
  return pem;
}

// Everything a start needs but a service.
inline std::string ServerPart() {
  std::string text = "morvane_public_endpoint = \"https://morvane.example.com\"\n";
  text += "API_CA_CRT = \"\"\"\n" + CaPem() + "\"\"\"\n";
  text += "extender_name = \"site-a\"\n";
  text += "auth_credentials_client_id = \"client-7\"\n";
  text += "auth_credentials_client_secret = \"" + kSecret + "\"\n";
  return text;
}

// A configuration the agent starts and connects with.
inline std::string Complete() {
  return ServerPart() +
         "morvane_ssh_proxy_enabled = true\n"
         "morvane_instance_ssh_proxy_endpoint = \"wss://morvane.example.com/ssh-proxy\"\n";
}

}  // namespace configchecktest

namespace configcheck {

inline bool operator==(const Finding& a, const Finding& b) {
  return a.line == b.line && a.text == b.text && a.stopsStart == b.stopsStart;
}

inline void PrintTo(const Finding& f, std::ostream* out) {
  *out << "{" << f.line << ", \"" << f.text << "\"" << (f.stopsStart ? ", stops" : "") << "}";
}

}  // namespace configcheck
