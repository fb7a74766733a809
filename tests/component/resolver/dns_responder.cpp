#include "dns_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace dnstest {
namespace {

// Appends a 16-bit value high byte first, the byte order DNS uses on the wire.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The question's name in dotted lower case, and the offset after it; none when malformed.
bool ReadName(const std::uint8_t* p, std::size_t n, std::size_t& at, std::string& name) {
  while (at < n) {
    std::size_t len = p[at++];
    if (len == 0) return true;
    if (len > 63 || at + len > n) return false;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(p[at + i]));
    at += len;
  }
  return false;
}

}  // namespace

Responder::Responder(Rule rule) : rule_(std::move(rule)) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed bind, such as port 53 already taken or no right to it, closes the socket and leaves
  // fd_ at -1, so Bound() is false and no eventfd or thread is made.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  fd_ = fd;
  if (fd_ < 0) return;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread captures this, so the object must not move; copying is deleted, and the destructor
  // joins before closing anything the thread uses.
  thread_ = std::thread([this] { Serve(); });
}

// Order matters here: the eventfd is signalled, the thread is joined so Serve no longer touches
// the descriptors, and only then are both closed.
Responder::~Responder() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0) ::close(stopFd_);
  if (fd_ >= 0) ::close(fd_);
}

int Responder::Questions(const std::string& name, std::uint16_t type) {
  std::lock_guard lock(m_);
  // Uses find rather than operator[], so asking about a name and type never seen returns 0 without
  // adding an entry.
  auto it = counts_.find({name, type});
  return it == counts_.end() ? 0 : it->second;
}

void Responder::Serve() {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Waits with no timeout; a poll error or any event on the stop eventfd ends the loop, even
    // when a query is also waiting.
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
    // 512 bytes is the classic size limit of a DNS message over UDP; recvfrom truncates anything
    // longer.
    std::uint8_t query[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Empty reads are skipped, and an empty reply (a malformed or dropped query) sends nothing, so
    // the asker only sees a timeout.
    if (n <= 0) continue;
    auto reply = Respond(query, static_cast<std::size_t>(n));
    if (!reply.empty()) {
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

std::vector<std::uint8_t> Responder::Respond(const std::uint8_t* query, std::size_t n) {
  // A query is answered only if it holds the 12-byte header and a question count of exactly one.
  if (n < 12 || query[4] != 0 || query[5] != 1) return {};
  std::size_t at = 12;
  std::string name;
  if (!ReadName(query, n, at, name) || at + 4 > n) return {};
  // The type is the two bytes right after the name, read big-endian; the class bytes after it are
  // not inspected but are echoed with the question.
  std::uint16_t type = static_cast<std::uint16_t>(query[at] << 8 | query[at + 1]);
  std::size_t questionEnd = at + 4;
  int count;
  {
    std::lock_guard lock(m_);
    // The count includes this question, so the rule sees 1 on the first ask of a name and type.
    count = ++counts_[{name, type}];
  }
  Answer answer = rule_(name, type, count);
  if (answer.kind == Answer::Drop) return {};

  std::vector<std::vector<std::uint8_t>> records;
  for (const auto& text : answer.addresses) {
    std::uint8_t addr[16];
    // Only texts of the question's family become records. For both.test, an A question yields one
    // 4-byte record and an AAAA question one 16-byte record; an IPv6 text under an A question, or
    // a text that does not parse, is skipped.
    if (type == kTypeA && ::inet_pton(AF_INET, text.c_str(), addr) == 1) records.emplace_back(addr, addr + 4);
    if (type == kTypeAAAA && ::inet_pton(AF_INET6, text.c_str(), addr) == 1) records.emplace_back(addr, addr + 16);
  }
  std::vector<std::uint8_t> out(query, query + 2);  // the question's ID
  // The NoSuchName kind gets its own flags value. The counts that follow are one question, the
  // number of records built, and no authority or additional records.
  Put16(out, answer.kind == Answer::NoSuchName ? 0x8183 : 0x8180);
  Put16(out, 1);
  Put16(out, static_cast<std::uint16_t>(records.size()));
  Put16(out, 0);
  Put16(out, 0);
  // The question is echoed byte for byte right after the 12-byte header, which is where each
  // record's name pointer refers.
  out.insert(out.end(), query + 12, query + questionEnd);
  for (const auto& rdata : records) {
    Put16(out, 0xC00C);  // the name of the question
    Put16(out, type);
    Put16(out, 1);  // IN
    Put16(out, 0);  // time to live 0
    // Second half of the 32-bit time to live.
    Put16(out, 0);
    // The record data length is 4 for A and 16 for AAAA, matching the bytes inserted next.
    Put16(out, static_cast<std::uint16_t>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
  }
  return out;
}

}  // namespace dnstest
