#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Two test CAs, each with a server certificate for localhost and 127.0.0.1, made with the
// openssl tool under the private /opt/morvane.
namespace tlstest {

inline const std::string kPki = "/opt/morvane/pki";

inline bool Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// Writes <name>-ca.crt/.key and <name>-server.crt/.key.
inline bool MakeAuthority(const std::string& name) {
  const std::string base = kPki + "/" + name;
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
  return Run("openssl req -x509" + ec + " -subj '/CN=Test CA " + name + "' -keyout " + base + "-ca.key -out " +
             base + "-ca.crt") &&
         Run("openssl req -x509" + ec + " -subj /CN=localhost" +
             " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -addext basicConstraints=critical,CA:FALSE" +
             " -CA " + base + "-ca.crt -CAkey " + base + "-ca.key -keyout " + base + "-server.key -out " + base +
             "-server.crt");
}

inline bool MakePki() {
  std::filesystem::create_directories(kPki + "/empty");
  return MakeAuthority("a") && MakeAuthority("b");
}

}  // namespace tlstest
