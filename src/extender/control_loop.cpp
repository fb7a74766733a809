#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "extender/client.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "wstransport/close_error.hpp"

namespace extender {

boost::asio::awaitable<void> Client::RunTask(std::shared_ptr<Client> self, boost::asio::awaitable<void> task) {
  net::AsyncSemaphore::Held slot(self->taskSlots_);
  co_await std::move(task);
}

boost::asio::awaitable<void> Client::Run() {
  auto self = shared_from_this();
  // A slot is taken before each read, so that while every one is busy nothing more is read and a
  // server that sends faster than tasks end meets a closed TCP window. False: Close was called.
  // Answers that the server does not take stop the reading sooner.
  while (co_await taskSlots_.Acquire()) {
    co_await trans_->WaitForWriteRoom();
    auto [number, payload, err] = co_await trans_->ReadControlMessage();
    if (err) {
      taskSlots_.Release();
      if (!wstransport::IsOrderlyEnd(err)) logging::Errorf("Connection[control]: failed to receive server message: %v", err);
      break;
    }
    const DispatchEntry* entry = dispatch_->Find(number);
    if (!entry) {
      taskSlots_.Release();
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
      taskSlots_.Release();
      co_await request.handle(self);
    } else {
      boost::asio::co_spawn(boost::asio::make_strand(net::Io()), RunTask(self, request.handle(self)),
                            boost::asio::detached);
    }
  }
  co_await trans_->Close();
}

}  // namespace extender
