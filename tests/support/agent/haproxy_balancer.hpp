#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/agent/agent_server.hpp"
#include "support/process/run_process.hpp"

// Real haproxy on loopback in front of several development servers, as an HA installation runs
// them: TLS ends at the balancer, status requests are spread round-robin, every other request
// goes to the first server that is up, and both are pinned by a cookie the balancer inserts.
// Servers are health-checked every 200 ms, so one that stops is passed over within a second.
namespace devserver {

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

// `n` development servers, each its own HA instance ("app-1", "app-2", ...) and named "node-1",
// "node-2", ... in the balancer, behind one balancer; `balancer` is empty when it did not start.
struct HaSite {
  std::vector<std::unique_ptr<AgentServer>> servers;
  std::unique_ptr<HaproxyBalancer> balancer;
};
HaSite StartHaSite(int n, const std::string& cookieName, std::string& error);

}  // namespace devserver
