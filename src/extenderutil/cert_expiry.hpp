#pragma once

#include <string_view>

namespace extenderutil {

// Hands the end of validity of the agent's certificate in `pem` to the metrics; text that holds
// no certificate changes nothing.
void publishCertificateExpiry(std::string_view pem);

}  // namespace extenderutil
