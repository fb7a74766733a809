#pragma once

#include <map>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "tlsbase/openssl_ptr.hpp"
#include "tlsbase/pem_certificate.hpp"

// Certificates, the CA list and revocation lists as they arrive from disk or the server, read
// into OpenSSL objects. Nothing here does I/O, so each reader can be tried on any bytes.
namespace extenderutil {

using tlsbase::ParseX509PEMCertificate;
using tlsbase::parseDERCertificate;

using CAMap = std::map<std::string, tlsbase::X509Ptr>;

// The server's CA list reply, a JSON array of CA records: identifier to certificate.
errors::Result<CAMap> decodeCAs(std::string_view body);

// A DER revocation list as fetched. One past its next update is refused: it may have been
// replaced by one that names more certificates.
errors::Result<tlsbase::X509CrlPtr> decodeCRL(std::string_view der);

}  // namespace extenderutil
