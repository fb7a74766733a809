#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "secsh/pkix_name.hpp"

namespace program {

struct CertificateFiles {
  std::string cert;
  std::string key;
};

// certificate_file and private_key_file, by default under the variant's directory and named
// after the cleaned agent name.
CertificateFiles certificateFiles(std::string_view agentName);

// "OU=<unit>/CN=<agent>", or with a readable host name of at most 64 bytes
// "OU=<unit> <agent>/CN=<host>".
errors::Result<secsh::Name> certificateSubject(std::string_view unitText, std::string_view agentName,
                                               const std::optional<std::string>& hostname);

// Publishes a fresh certificate context for the files, keeps a stored certificate that is
// still valid and otherwise prepares a certificate request. Only a bad public endpoint or an
// unusable subject is an error; a failed request is logged.
boost::asio::awaitable<errors::Error> prepareCertificate();

}  // namespace program
