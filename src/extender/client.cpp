/*
 * Holds the state that a control connection's relays share. The session cookie, certificate,
 * subnets and relay table are read and written only under connM_, and each getter returns a copy.
 * Dials are counted with an atomic instead, and Close frees the task slots before closing the
 * transport.
 */
#include "extender/client.hpp"

#include "extender/target_connection.hpp"
#include "heaptrim/relay_gauge.hpp"
#include "net/runtime.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {

Client::Client(Parts parts)
    : params_(std::move(parts.params)),
      dialer_(std::move(parts.dialer)),
      resolver_(std::move(parts.resolver)),
      ipf_(std::move(parts.ipf)),
      dispatch_(std::move(parts.dispatch)),
      udpConnCache_(std::move(parts.udpConnCache)),
      taskSlots_(net::Io().get_executor(), kMaxTasksInFlight),
      cookie_(params_.Cookie) {}

Client::~Client() = default;

boost::asio::awaitable<errors::Error> Client::Close() {
  // The control loop may be waiting for a task to end before it reads; it must see the close now.
  taskSlots_.Close();
  co_return co_await trans_->Close();
}

std::optional<haresolver::Cookie> Client::GetSessionCookie() const {
  std::lock_guard lock(connM_);
  return cookie_;
}

void Client::SetSessionCookie(std::optional<haresolver::Cookie> cookie) {
  std::lock_guard lock(connM_);
  cookie_ = std::move(cookie);
}

// Only a cookie already set is refreshed, by one with the same name from the server; with several,
// the last wins.
void Client::updateSessionCookie(const std::vector<net::HttpCookie>& cookies) {
  std::lock_guard lock(connM_);
  if (!cookie_) return;
  for (const auto& c : cookies) {
    if (c.Name == cookie_->Name) cookie_ = haresolver::Cookie{c.Name, c.Value};
  }
}

std::vector<net::HttpHeader> Client::getSessionCookieHeader() const {
  std::lock_guard lock(connM_);
  if (!cookie_) return {};
  return {{"Cookie", cookie_->Name + "=" + cookie_->Value}};
}

EECertificate Client::GetExtenderEECertificate() const {
  std::lock_guard lock(connM_);
  return {cert_, ca_};
}

std::vector<std::string> Client::AllowedSubnets() const {
  std::lock_guard lock(connM_);
  return allowedSubnets_;
}

std::size_t Client::ActiveConnections() const {
  std::lock_guard lock(connM_);
  return connections_.size();
}

errors::Error Client::addTargetConnection(const std::shared_ptr<clientTargetConnection>& record) {
  std::lock_guard lock(connM_);
  if (connections_.contains(record->id)) return textfmt::Errorf("Connection %s already exists", record->id);
  // The duplicate check comes first, so a reused ID reports itself even when the client is at its
  // limit.
  if (static_cast<std::int64_t>(connections_.size()) >= params_.MaxRelays) {
    return textfmt::Errorf("maximum number of relays (%d) reached", params_.MaxRelays);
  }
  connections_.emplace(record->id, record);
  // Counted once here and uncounted only when removeTargetConnection finds this same record.
  heaptrim::RelayOpened();
  return {};
}

errors::Error Client::removeTargetConnection(const clientTargetConnection& record) {
  std::lock_guard lock(connM_);
  auto it = connections_.find(record.id);
  // Only the record itself: a refused duplicate must not take the live one's place away.
  if (it == connections_.end() || it->second.get() != &record) {
    return textfmt::Errorf("Connection %s does not exist", record.id);
  }
  connections_.erase(it);
  heaptrim::RelayClosed();
  return {};
}

bool Client::beginDial() {
  // fetch_add returns the count before the add: with 1023 dials under way the new one is the
  // 1024th and goes ahead; with 1024, the add is undone. The count may pass the limit for a
  // moment, but no caller is let through beyond it.
  if (dialsInProgress_.fetch_add(1) < kMaxDialsInProgress) return true;
  dialsInProgress_.fetch_sub(1);
  return false;
}

// Pairs with a beginDial that returned true.
void Client::endDial() { dialsInProgress_.fetch_sub(1); }

}  // namespace extender
