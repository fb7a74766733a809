#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process/run_process.hpp"

// Real haproxy on loopback in front of several development servers, as an HA installation runs
// them: TLS ends at the balancer, status requests are spread round-robin, every other request
// goes to the first server that is up, and both are pinned by a cookie the balancer inserts.
// Servers are health-checked every 200 ms, so one that stops is passed over within a second.
namespace devserver {

class AgentServer;

struct BalancedServer {
  std::string cookieValue;  // also the server's name in the balancer
  unsigned short httpsPort;
  unsigned short wsPort;
};

class HaproxyBalancer {
 public:
  // Empty `error` on success; otherwise what went wrong, with haproxy's own output.
  static std::unique_ptr<HaproxyBalancer> Start(const std::vector<BalancedServer>& servers,
                                                const std::string& cookieName, std::string& error);
  ~HaproxyBalancer();

  unsigned short Port() const { return port_; }
  // `config`, made by `server`'s AgentConfig, with its endpoints pointed at the balancer.
  std::string ConfigThrough(const AgentServer& server, std::string config) const;
  std::string Err() const { return process_ ? process_->Err() : ""; }

 private:
  HaproxyBalancer() = default;

  std::string dir_;
  unsigned short port_ = 0;
  std::unique_ptr<testsupport::Process> process_;
};

}  // namespace devserver
