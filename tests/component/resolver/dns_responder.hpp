#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A name server for tests: answers A and AAAA questions on 127.0.0.1:53 (UDP) from a rule
// that the test sets, with a time to live of 0, so that every lookup asks again.
namespace dnstest {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

struct Answer {
  enum Kind { Addresses, NoSuchName, Drop };
  Kind kind = Addresses;
  // IPv4 and IPv6 texts; an A question gets the IPv4 ones, an AAAA question the IPv6 ones.
  std::vector<std::string> addresses{};
};

// (name, type, how many questions of this name and type came so far, this one included)
using Rule = std::function<Answer(const std::string& name, std::uint16_t type, int count)>;

class Responder {
 public:
  // Serves until destroyed; Bound() tells whether port 53 could be had.
  explicit Responder(Rule rule);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  bool Bound() const { return fd_ >= 0; }
  // Questions seen for the name and type.
  int Questions(const std::string& name, std::uint16_t type);

 private:
  void Serve();
  std::vector<std::uint8_t> Respond(const std::uint8_t* query, std::size_t n);

  Rule rule_;
  int fd_ = -1;
  int stopFd_ = -1;
  std::mutex m_;
  std::map<std::pair<std::string, std::uint16_t>, int> counts_;
  std::thread thread_;
};

}  // namespace dnstest
