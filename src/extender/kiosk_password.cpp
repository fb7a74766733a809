/*
 * Asks the server for a container session's kiosk password and waits for the answer. The asking
 * coroutine stores a request holding a one-slot channel in the client's cache under the session
 * ID, sends the request frame, then races that channel against a timer. The response handler, run
 * for each response the control loop reads, looks the session up and puts the password into the
 * channel without waiting. The request leaves the cache on every exit, but only while it is still
 * the one stored.
 */
#include "extender/kiosk_password.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "extender/client.hpp"
#include "extender/control_record.hpp"
#include "extender_protocol/messages.hpp"
#include "net/runtime.hpp"

namespace extender {
namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;
using asio::experimental::awaitable_operators::operator||;

asio::awaitable<void> kioskWaitRunsOut(std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // as_tuple keeps a cancelled wait from throwing, so losing the race to the password ends this
  // coroutine quietly.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::string> kioskPasswordArrives(credResolveRequest& request) {
  auto [ec, password] = co_await request.Password.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return password;
}

}  // namespace

credResolveRequest::credResolveRequest(std::string sessionID)
    : SessionID(std::move(sessionID)), Password(net::Io().get_executor(), 1) {}

void CredRequestsCache::Put(const std::string& id, std::shared_ptr<credResolveRequest> request) {
  std::lock_guard lock(m_);
  // Assigning replaces any earlier request of the same session; that earlier waiter can then only
  // time out.
  items_[id] = std::move(request);
}

std::shared_ptr<credResolveRequest> CredRequestsCache::Get(const std::string& id) const {
  std::lock_guard lock(m_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

void CredRequestsCache::Remove(const std::string& id, const credResolveRequest& request) {
  std::lock_guard lock(m_);
  auto it = items_.find(id);
  // Compares by address, so a waiter that was replaced leaves its successor's entry in place.
  if (it != items_.end() && it->second.get() == &request) items_.erase(it);
}

asio::awaitable<errors::Result<std::string>> ResolveKioskPassword(Client& client, std::string containerSessionID,
                                                                  std::chrono::steady_clock::duration wait) {
  proto::CarrierKioskPasswordRequest message{proto::CarrierVersion, containerSessionID};
  auto request = std::make_shared<credResolveRequest>(containerSessionID);
  CredRequestsCache& cache = client.KioskCredsRequests();
  cache.Put(containerSessionID, request);
  // Runs on every return, including a failed send and the timeout; its references point at locals
  // of this coroutine frame that outlive it.
  struct RemoveOnExit {
    CredRequestsCache& cache;
    const std::string& id;
    const credResolveRequest& request;
    ~RemoveOnExit() { cache.Remove(id, request); }
  } removeOnExit{cache, containerSessionID, *request};

  auto sending = sendControlRecord(client.ControlTransport(), proto::MSG_CARRIER_KIOSK_PASSWORD_REQUEST, message,
                                   "failed to", "kiosk password message");
  // A send failure returns at once, before any wait starts.
  if (auto err = co_await std::move(sending)) co_return err;
  // operator|| runs both and cancels the loser; the variant it returns tells by its index which
  // finished first.
  auto waiting = kioskPasswordArrives(*request) || kioskWaitRunsOut(wait);
  auto outcome = co_await std::move(waiting);
  // Index 1 is the timer: no answer arrived within `wait`.
  if (outcome.index() == 1) co_return errors::New("unable to resolve kiosk credentials");
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<void> processKioskPasswordResponse(std::shared_ptr<Client> client,
                                                   proto::CarrierKioskPasswordResponse response) {
  if (auto request = client->KioskCredsRequests().Get(response.SessionID)) {
    // try_send never waits; when the slot is already full, as with a second answer for the same
    // request, the extra password is dropped.
    request->Password.try_send(boost::system::error_code{}, std::move(response.Password));
  }
  co_return;
}

DispatchEntry KioskPasswordDispatchEntry() {
  // No version is checked, so no version-mismatch text is given.
  return MakeDispatchEntry<proto::CarrierKioskPasswordResponse>(
      std::nullopt, "failed to decode kiosk password response: %v", "", Runs::OwnTask, processKioskPasswordResponse);
}

}  // namespace extender
