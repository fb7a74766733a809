/*
 * Holds the process-wide dispatch table behind a mutex. The built-in entries for dial, kiosk
 * password response and upgrade upload are made on first use, RegisterHandler swaps in a modified
 * copy, and CurrentDispatchTable hands out a shared pointer to whichever table is current.
 */
#include "extender/dispatch_table.hpp"

#include <mutex>

#include "extender/dial.hpp"
#include "extender/kiosk_password.hpp"
#include "extender/upgrade_transfer.hpp"
#include "extender_protocol/messages.hpp"
#include "logging/sink.hpp"

namespace extender {
namespace {

namespace proto = extender_protocol;

struct Registry {
  std::mutex m;
  std::shared_ptr<const DispatchTable> table;
};

std::shared_ptr<const DispatchTable> BuiltIn() {
  auto table = std::make_shared<DispatchTable>();
  table->Register(proto::MSG_DIAL,
                  MakeDispatchEntry<proto::DialRequest>(
                      proto::DialVersion, "Connection[control]: failed to decode dial request message: %v",
                      "Connection[control]: failed to decode dial request message: unsupported protocol version %d",
                      Runs::OwnTask, processDialRequest));
  table->Register(proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE, KioskPasswordDispatchEntry());
  UpgradeTransferSettings upgrade;
  // A finished upgrade exits the process with status 0.
  upgrade.finished = [] { logging::ExitProcess(0); };
  table->Register(proto::MSG_UPGRADE_UPLOAD_REQUEST, UpgradeDispatchEntry(std::move(upgrade)));
  return table;
}

Registry& TheRegistry() {
  // The pointer is never deleted, so the registry stays usable through static destruction; the
  // first call builds the built-in table, and C++ makes that initialisation run once even under
  // concurrent first calls.
  static Registry* registry = new Registry{{}, BuiltIn()};
  return *registry;
}

}  // namespace

void RegisterHandler(std::uint8_t number, DispatchEntry entry) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.m);
  // Copied on write, so that running clients keep the table they started with.
  auto table = std::make_shared<DispatchTable>(*registry.table);
  // The lock spans copy and swap, so two concurrent registrations cannot lose each other's entry.
  table->Register(number, std::move(entry));
  registry.table = std::move(table);
}

std::shared_ptr<const DispatchTable> CurrentDispatchTable() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.m);
  // The shared pointer is copied under the lock, so the caller's table stays alive even if a
  // registration replaces it right after.
  return registry.table;
}

}  // namespace extender
