#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "errors/error.hpp"
#include "secsh/pkix_name.hpp"
#include "tlsbase/openssl_ptr.hpp"

namespace https {

// Every required value equals some present value under Unicode simple case folding.
bool stringArrayContainsAll(const std::vector<std::string>& required, const std::vector<std::string>& present);

// A pool of the certificates in restapi.client_trust_anchors_file, without the system's anchors.
// Reads the file: blocking.
errors::Result<tlsbase::X509StorePtr> getClientTrustAnchorPool();

// The subject policy over a verified chain, client certificate first. No chain (nothing
// presented) passes; an empty one does not.
errors::Error clientCertValidator(const STACK_OF(X509) * verifiedChain, const secsh::Name& required);

}  // namespace https
