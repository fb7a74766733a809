#pragma once

#include <string_view>

#include "errors/error.hpp"
#include "tlsbase/openssl_ptr.hpp"

namespace tlsbase {

// The first PEM block, which must be a CERTIFICATE.
errors::Result<X509Ptr> ParseX509PEMCertificate(std::string_view pem);
errors::Result<X509Ptr> parseDERCertificate(std::string_view der);

}  // namespace tlsbase
