#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "extender/client_parameters.hpp"
#include "extender/dispatch_table.hpp"
#include "extender/kiosk_password.hpp"
#include "extender/udp_socket_cache.hpp"
#include "extenderutil/transport.hpp"
#include "haresolver/resolver.hpp"
#include "net/async_semaphore.hpp"
#include "misc/policy/ip_filter.hpp"
#include "net/https_request.hpp"
#include "net/ws_dial.hpp"
#include "resolver/resolver.hpp"

// The relay client of one server service at one server instance: the registered control
// connection and the state that its relays share.
namespace extender {

class clientTargetConnection;

// Dials that may be under way at once; the server is refused more, so that it cannot make the
// agent hold any number of waiting dials.
inline constexpr int kMaxDialsInProgress = 1024;
// Tasks that the control loop runs at once: every dial that may be under way, and room besides
// for the quick refusals of dials over that limit and for the other requests. While all are
// taken the loop reads nothing, so a server that sends faster than the agent works finds the
// TCP window closed instead of the agent's memory growing.
inline constexpr std::size_t kMaxTasksInFlight = kMaxDialsInProgress + 64;

// The certificate that the registration reply issued, and its CA; empty when none was.
struct EECertificate {
  std::string cert;
  std::string ca;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Serves the control connection until it ends, then closes it.
  boost::asio::awaitable<void> Run();
  // Closes the control connection, which ends Run. Relays go on on their own connections.
  boost::asio::awaitable<errors::Error> Close();

  std::optional<haresolver::Cookie> GetSessionCookie() const;
  void SetSessionCookie(std::optional<haresolver::Cookie> cookie);
  EECertificate GetExtenderEECertificate() const;
  // Relayed connections that are not closed.
  std::size_t ActiveConnections() const;

  const ClientParameters& Params() const { return params_; }
  // The control connection; writers of other frames (status reports, replies) share it.
  extenderutil::ExtenderTransport& ControlTransport() { return *trans_; }

  // Container settings of the Carrier, filled in after NewClient returns and before Run.
  bool IsPodman = false;
  bool EnablePodmanDebugLogs = false;
  std::string DockerBinaryPath;
  std::string DockerImageDirectory;
  std::string DockerContainerCertFileName;
  std::string DockerContainerKeyFileName;
  std::string DockerFileTransferDirectory;

  // Kiosk password requests waiting for the server's answer on this control connection.
  CredRequestsCache& KioskCredsRequests() { return kioskCredsRequests_; }

  // For the features that serve the server's requests.
  const net::WsDialer& Dialer() const { return *dialer_; }
  // One Cookie header with the session cookie, or none; sent on every handshake of the client.
  std::vector<net::HttpHeader> getSessionCookieHeader() const;
  std::vector<std::string> AllowedSubnets() const;
  const misc::IPFilter& IPFilter() const { return ipf_; }
  // Looks up target names; its limit on concurrent lookups is this client's.
  resolver::Resolver& NameResolver() const { return *resolver_; }
  UdpSocketCache& UdpConnCache() { return *udpConnCache_; }
  // Fails for an ID in use and, with "maximum number of relays (%d) reached", when the client
  // has as many relays as its parameters allow.
  errors::Error addTargetConnection(const std::shared_ptr<clientTargetConnection>& record);
  errors::Error removeTargetConnection(const clientTargetConnection& record);
  // Counts a dial as under way; false, counting nothing, when kMaxDialsInProgress are.
  bool beginDial();
  void endDial();

 private:
  // Runs a task of the control loop, which took a slot for it; the slot is freed however the task
  // ends. `self` keeps the slots alive until then.
  static boost::asio::awaitable<void> RunTask(std::shared_ptr<Client> self, boost::asio::awaitable<void> task);

  friend boost::asio::awaitable<errors::Result<std::shared_ptr<Client>>> NewClient(ClientParameters params);
  struct Parts {
    ClientParameters params;
    std::shared_ptr<net::WsDialer> dialer;
    std::shared_ptr<resolver::Resolver> resolver;
    misc::IPFilter ipf;
    std::shared_ptr<const DispatchTable> dispatch;
    std::unique_ptr<UdpSocketCache> udpConnCache;
  };
  explicit Client(Parts parts);

  void updateSessionCookie(const std::vector<net::HttpCookie>& cookies);
  boost::asio::awaitable<errors::Error> sendRegistration();
  boost::asio::awaitable<errors::Error> receiveRegistrationReply();

  const ClientParameters params_;
  const std::shared_ptr<net::WsDialer> dialer_;
  const std::shared_ptr<resolver::Resolver> resolver_;
  const misc::IPFilter ipf_;
  const std::shared_ptr<const DispatchTable> dispatch_;
  std::unique_ptr<UdpSocketCache> udpConnCache_;
  std::unique_ptr<extenderutil::ExtenderTransport> trans_;
  // Held by each task the control loop starts; see kMaxTasksInFlight.
  net::AsyncSemaphore taskSlots_;
  std::atomic<int> dialsInProgress_ = 0;
  CredRequestsCache kioskCredsRequests_;

  mutable std::mutex connM_;  // guards the members below; never held across a wait
  std::map<std::string, std::shared_ptr<clientTargetConnection>> connections_;
  std::vector<std::string> allowedSubnets_;
  std::string cert_;
  std::string ca_;
  std::optional<haresolver::Cookie> cookie_;
};

// Opens the control connection and registers on it. Only a registered client is returned;
// after a failure the connection is closed and nothing is left behind.
boost::asio::awaitable<errors::Result<std::shared_ptr<Client>>> NewClient(ClientParameters params);

}  // namespace extender
