// Linked into the programs the package ships. The C++ runtime linked into them was built against
// glibc 2.36 and takes arc4random from it (for std::random_device, which Beast's WebSocket masks
// seed from); the oldest systems the package is for have glibc 2.34, which lacks it. Defined here,
// the name never reaches the dynamic linker.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t arc4random() {
  std::uint32_t value;
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(reinterpret_cast<char*>(&value) + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // As glibc's own does: no randomness is no way on.
      std::abort();
    }
  }
  return value;
}
