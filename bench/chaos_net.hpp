#pragma once

#include <string>
#include <vector>

// Two network namespaces joined by a veth pair, made for one chaos run and removed at its end:
// the server's side (which the run's own process enters) and the agent's host. Faults on the path
// between them are nftables rules and the link's state, all inside the agent's namespace.
namespace chaos {

class Network {
 public:
  // The server's side has kServerAddress, the agent's kAgentAddress. Throws with the failing
  // command's output when a step fails; whatever was made by then is removed.
  Network();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Moves the calling thread into the server's namespace; threads it starts later stay there.
  void EnterServerSide() const;
  // A socket of `type` (SOCK_STREAM or SOCK_DGRAM) made in the agent's namespace, where it stays
  // whichever thread uses it.
  int AgentSocket(int type) const;
  // `argv` run in the agent's namespace.
  std::vector<std::string> InAgentHost(const std::vector<std::string>& argv) const;

  // Drops this share of packets (0 to 1) each way on the link.
  void SetLoss(double share);
  void SetLinkUp(bool up);

  static constexpr const char* kServerAddress = "10.77.0.1";
  static constexpr const char* kAgentAddress = "10.77.0.2";

 private:
  void Remove() noexcept;

  std::string serverNs_;
  std::string agentNs_;
};

// Runs a command to its end; throws with its output when it fails.
void MustRun(const std::vector<std::string>& argv);

}  // namespace chaos
