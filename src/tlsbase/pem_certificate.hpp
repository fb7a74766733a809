#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "tlsbase/openssl_ptr.hpp"

namespace tlsbase {

struct PemBlock {
  std::string type;
  std::string der;
};

// The first PEM block of the text, text before it skipped; none when there is no block.
std::optional<PemBlock> FirstPemBlock(std::string_view pem);

// The first PEM block, which must be a CERTIFICATE.
errors::Result<X509Ptr> ParseX509PEMCertificate(std::string_view pem);
errors::Result<X509Ptr> parseDERCertificate(std::string_view der);

}  // namespace tlsbase
