#include "digest/sha256_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace digest {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

std::string lowerHex(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * n, '0');
  for (unsigned i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return text;
}

}  // namespace

errors::Result<std::string> SHA256HexForFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    auto err = textfmt::Errorf("open %s: %s", path, std::strerror(errno));
    logging::Errorf("ERROR: Failed to open file: %s", textfmt::Clip(err.Message()));
    return err;
  }
  FdCloser closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return errors::New("sha256: out of memory");
  std::array<unsigned char, 64 * 1024> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = textfmt::Errorf("read %s: %s", path, std::strerror(errno));
      logging::Errorf("ERROR: Failed to hash file: %s", textfmt::Clip(err.Message()));
      return err;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &length);
  return lowerHex(sum, length);
}

}  // namespace digest
