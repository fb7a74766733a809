#pragma once

#include <string>

namespace program {

// Starts the host deployment proxy once the certificate and key files exist, checking every 5
// seconds; a listen address without a port ends the process first.
void listenHostDeploymentRequests(const std::string& certFile, const std::string& keyFile);

}  // namespace program
