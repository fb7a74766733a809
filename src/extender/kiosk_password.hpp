#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "errors/error.hpp"
#include "extender/dispatch_table.hpp"
#include "extender_protocol/kiosk.hpp"

// Kiosk passwords of container sessions, asked of the server on the control connection and
// matched to their answers by the container session identifier.
namespace extender {

class Client;

// How long a launch waits for the server's answer.
inline constexpr std::chrono::seconds kKioskPasswordWait{30};

// One waiting request.
struct credResolveRequest {
  using HandOver = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  explicit credResolveRequest(std::string sessionID);

  std::string SessionID;
  // Room for one password, so that handing it over never waits.
  HandOver Password;
};

// The waiting requests of one relay client, at most one per container session.
class CredRequestsCache {
 public:
  // Replaces any earlier request of the same session.
  void Put(const std::string& id, std::shared_ptr<credResolveRequest> request);
  std::shared_ptr<credResolveRequest> Get(const std::string& id) const;
  // Removes the entry only while it is still `request`: a later launch of the same session may
  // have replaced it, and its waiter still needs it.
  void Remove(const std::string& id, const credResolveRequest& request);

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<credResolveRequest>> items_;
};

// Asks the server for the session's kiosk password and waits for it at most `wait`.
boost::asio::awaitable<errors::Result<std::string>> ResolveKioskPassword(Client& client, std::string containerSessionID,
                                                                         std::chrono::steady_clock::duration wait =
                                                                             kKioskPasswordWait);

// Hands the answer to the request waiting for its session; drops it when nobody waits.
boost::asio::awaitable<void> processKioskPasswordResponse(std::shared_ptr<Client> client,
                                                          extender_protocol::CarrierKioskPasswordResponse response);

// The control loop's entry for MSG_CARRIER_KIOSK_PASSWORD_RESPONSE.
DispatchEntry KioskPasswordDispatchEntry();

}  // namespace extender
