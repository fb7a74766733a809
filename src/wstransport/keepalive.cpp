#include "wstransport/keepalive.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "logging/logging.hpp"
#include "wstransport/wstransport.hpp"

namespace wstransport {
namespace {

constexpr std::string_view kPingData = "keepalive";

boost::asio::awaitable<void> Loop(std::weak_ptr<WsTransport> transport, std::shared_ptr<KeepAlive> ka) {
  if (!co_await ka->WaitHalf()) co_return;
  ka->lastResponse = KeepAlive::clock::now();
  while (true) {
    auto t = transport.lock();
    if (!t) co_return;
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(kPingData.data()), kPingData.size());
    if (auto err = co_await t->WriteMessage(MessageType::Ping, data)) {
      if (!IsOrderlyEnd(err)) logging::Errorf("Keepalive error: %v", err);
      co_await t->Close();
      co_return;
    }
    t.reset();
    if (!co_await ka->WaitHalf()) co_return;
    if (ka->listening && KeepAlive::clock::now() - ka->lastResponse > ka->timeout) {
      logging::Infof("Keepalive handler closing connection");
      if (auto closing = transport.lock()) co_await closing->Close();
      co_return;
    }
  }
}

}  // namespace

boost::asio::awaitable<bool> KeepAlive::WaitHalf() {
  if (stopped) co_return false;
  timer.expires_after(timeout / 2);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !stopped;
}

boost::asio::awaitable<void> RunKeepalive(std::weak_ptr<WsTransport> transport, std::shared_ptr<KeepAlive> ka) {
  logging::Debugf("Keepalive handler starting, timeout %v", ka->timeout);
  co_await Loop(std::move(transport), std::move(ka));
  logging::Debugf("Keepalive handler exiting");
}

}  // namespace wstransport
