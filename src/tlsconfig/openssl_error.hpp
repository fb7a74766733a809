#pragma once

#include <string>

namespace tlsconfig {

// The oldest queued OpenSSL error as text; the queue is cleared.
std::string TakeOpenSslError();

}  // namespace tlsconfig
