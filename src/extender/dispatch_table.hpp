#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "errors/error.hpp"
#include "secsh/unmarshal.hpp"

// What the control loop does with each message number, as data: the record it decodes, the
// version it requires, the texts it logs, the handler and where that runs. Features register
// their entries at start-up; a number without an entry is an invalid message.
namespace extender {

class Client;

enum class Runs {
  OwnTask,  // a coroutine of its own, so that the loop reads on
  InLoop,   // the loop waits for it (it may read the control connection itself)
};

// A decoded request bound to its handler. The handler gets the request even when decoding
// failed or the version differs; those are only logged.
struct Decoded {
  errors::Error err;
  std::uint32_t version = 0;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>)> handle;
};

struct DispatchEntry {
  std::optional<std::uint32_t> version;  // none: not checked
  std::string decodeFailed;  // format, filled with the decoding error
  std::string versionDiffers;  // format, filled with the received version
  Runs runs = Runs::OwnTask;
  std::function<Decoded(std::span<const std::uint8_t>)> decode;
};

template <class Record>
using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, Record)>;

// An entry that decodes `Record` into a new, zeroed record and hands it to `handler`.
template <class Record>
DispatchEntry MakeDispatchEntry(std::optional<std::uint32_t> version, std::string decodeFailed,
                                std::string versionDiffers, Runs runs, Handler<Record> handler) {
  DispatchEntry entry{version, std::move(decodeFailed), std::move(versionDiffers), runs, {}};
  entry.decode = [handler = std::move(handler)](std::span<const std::uint8_t> payload) {
    Record record;
    Decoded decoded;
    decoded.err = secsh::Unmarshal(payload, record);
    decoded.version = record.Version;
    decoded.handle = [handler, record = std::move(record)](std::shared_ptr<Client> client) mutable {
      return handler(std::move(client), std::move(record));
    };
    return decoded;
  };
  return entry;
}

class DispatchTable {
 public:
  void Register(std::uint8_t number, DispatchEntry entry) { entries_[number] = std::move(entry); }
  const DispatchEntry* Find(std::uint8_t number) const {
    return entries_[number] ? &*entries_[number] : nullptr;
  }

 private:
  std::array<std::optional<DispatchEntry>, 256> entries_;
};

// Adds or replaces the entry of `number` in the process's table. Clients made afterwards use
// it; a running client keeps the table it was made with.
void RegisterHandler(std::uint8_t number, DispatchEntry entry);
// A copy of the process's table: MSG_DIAL from the start, and whatever has been registered.
std::shared_ptr<const DispatchTable> CurrentDispatchTable();

}  // namespace extender
