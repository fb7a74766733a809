#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "extender/client.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "wstransport/close_error.hpp"

namespace extender {

boost::asio::awaitable<void> Client::Run() {
  auto self = shared_from_this();
  while (true) {
    auto [number, payload, err] = co_await trans_->ReadControlMessage();
    if (err) {
      if (!wstransport::IsOrderlyEnd(err)) logging::Errorf("Connection[control]: failed to receive server message: %v", err);
      break;
    }
    const DispatchEntry* entry = dispatch_->Find(number);
    if (!entry) {
      logging::Errorf("Connection[control]: invalid message from server: %d", number);
      continue;
    }
    Decoded request = entry->decode(payload);
    if (request.err) {
      logging::Errorf(entry->decodeFailed, request.err);
    } else if (entry->version && request.version != *entry->version && !entry->versionDiffers.empty()) {
      logging::Errorf(entry->versionDiffers, request.version);
    }
    if (entry->runs == Runs::InLoop) {
      co_await request.handle(self);
    } else {
      boost::asio::co_spawn(boost::asio::make_strand(net::Io()), request.handle(self), boost::asio::detached);
    }
  }
  co_await trans_->Close();
}

}  // namespace extender
