#pragma once

#include <string>

namespace tlsbase {

// The oldest queued OpenSSL error as text; the queue is cleared.
std::string TakeOpenSslError();

// The reason of the newest error in OpenSSL's queue (the queue is emptied), or `fallback`.
std::string OpenSSLErrorText(const char* fallback);

}  // namespace tlsbase
