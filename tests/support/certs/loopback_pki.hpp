#pragma once

#include <string>

#include "support/certs/test_ca.hpp"

namespace testca {

// A CA and a server certificate from it for localhost and 127.0.0.1: what a test server on
// loopback presents to a client that trusts only that CA.
struct LoopbackPki {
  explicit LoopbackPki(const std::string& caSubject) : ca(caSubject) {
    CertSpec spec;
    spec.subject = "/CN=localhost";
    spec.dnsNames = {"localhost"};
    spec.ipAddresses = {"127.0.0.1"};
    server = ca.Issue(spec);
  }

  TestCA ca;
  Issued server;
};

}  // namespace testca
