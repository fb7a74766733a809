/*
 * Measures two CPU floors that a relay's figures can be read against: one thread copying bytes
 * from one loopback TCP connection to another, and AES-128-GCM sealing 16 KiB records. Each
 * function reads only the calling thread's CPU time through CpuSeconds(RUSAGE_THREAD) and scales
 * it to seconds per GiB. In the copy figure, helper threads feed the first connection and drain
 * the second, so only the copying thread is charged.
 */
#include "relay_floor.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "process_figures.hpp"

namespace benchsupport {
namespace {

// Both ends of one loopback TCP connection: {client, accepted}.
std::array<int, 2> LoopbackPair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // Binding to port 0 lets the kernel choose a free port, and getsockname writes that port back
  // into `a` so the connect below reaches it.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(listener, 1) ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length)) {
    std::abort();
  }
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a)) std::abort();
  int accepted = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {client, accepted};
}

}  // namespace

double LoopbackCopyCpuPerGiB(unsigned long long bytes) {
  auto in = LoopbackPair();
  auto out = LoopbackPair();
  // Closing the write side after the last byte makes the copy loop's recv return 0, which is what
  // ends the measured loop.
  std::thread source([&] {
    std::vector<char> buffer(1 << 20, 'f');
    for (unsigned long long sent = 0; sent < bytes;) {
      ssize_t n = ::send(in[0], buffer.data(), std::min<unsigned long long>(buffer.size(), bytes - sent), 0);
      if (n <= 0) break;
      sent += n;
    }
    ::shutdown(in[0], SHUT_WR);
  });
  std::thread sink([&] {
    std::vector<char> buffer(1 << 20);
    while (::recv(out[1], buffer.data(), buffer.size(), 0) > 0) {
    }
  });
  // The clock starts after both helpers exist; their CPU never enters this thread's count.
  double start = CpuSeconds(RUSAGE_THREAD);
  std::vector<char> buffer(64 << 10);
  for (ssize_t n; (n = ::recv(in[1], buffer.data(), buffer.size(), 0)) > 0;) {
    // A send may take only part of the buffer, so it repeats until all n bytes are passed on.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(out[0], buffer.data() + off, n - off, 0);
      if (w <= 0) std::abort();
      off += w;
    }
  }
  double cpu = CpuSeconds(RUSAGE_THREAD) - start;
  ::shutdown(out[0], SHUT_WR);
  // The join comes after out[0] is shut down, because the sink's recv returns 0 only then; joining
  // earlier would wait forever.
  source.join();
  sink.join();
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  // For example, 0.25 CPU seconds for 512 MiB gives 0.25 * 2^30 / 2^29 = 0.5 seconds per GiB.
  return cpu * (1ull << 30) / bytes;
}

double AesGcmCpuPerGiB(unsigned long long bytes) {
  constexpr int kRecord = 16384;
  std::vector<unsigned char> key(16, 1), iv(12, 2), in(kRecord, 3), out(kRecord + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  double start = CpuSeconds(RUSAGE_THREAD);
  for (unsigned long long done = 0; done < bytes; done += kRecord) {
    int n = 0;
    // The cast keeps only the low byte of the record index, so the last IV byte counts record
    // numbers modulo 256.
    iv[11] = static_cast<unsigned char>(done / kRecord);
    // The cipher is set up with key and IV for every record, so that setup cost is part of each
    // record's timed cost.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), kRecord);
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
  }
  double cpu = CpuSeconds(RUSAGE_THREAD) - start;
  EVP_CIPHER_CTX_free(ctx);
  return cpu * (1ull << 30) / bytes;
}

}  // namespace benchsupport
