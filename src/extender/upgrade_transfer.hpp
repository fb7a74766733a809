#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.hpp"
#include "extender/dispatch_table.hpp"
#include "extender/upgrade_slot.hpp"
#include "extender_protocol/upgrade.hpp"
#include "statusmodel/system_stats.hpp"

// An upgrade package pushed by the server over the control connection: the decision, the parts
// stored in the incoming directory, the package checks and unpacking, and the exit for the
// installer.
namespace extender {

class Client;

struct UpgradeTransferSettings {
  // From the first wait for a part. It also ends a read that waits past it: the control
  // connection is then closed, so that a stalled server cannot hold the control loop.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(300);
  // Runs once the unpacked package has been reported, or once this long has passed without the
  // report going out; ends the process with status 0.
  std::chrono::steady_clock::duration finalReportLimit = std::chrono::seconds(5);
  std::function<void()> finished;
};

// Serves one MSG_UPGRADE_UPLOAD_REQUEST inside the control loop: reads the parts itself and
// returns when the transfer has stopped (unless it finished).
boost::asio::awaitable<void> processExtenderUpgradeUploadRequest(std::shared_ptr<Client> client,
                                                                 extender_protocol::UpgradeUploadRequest request,
                                                                 UpgradeTransferSettings settings);

// The control loop's entry for MSG_UPGRADE_UPLOAD_REQUEST: runs inside the loop.
DispatchEntry UpgradeDispatchEntry(UpgradeTransferSettings settings);

struct AcceptedUpload {
  statusmodel::SystemStats stats;
  UpgradeSlot slot;
};

// Sends the MSG_UPGRADE_UPLOAD_RESPONSE. Returns the host's statistics and the process's upgrade
// slot when the upload may go on; otherwise the refusal or failure has been reported with
// StatusAborted.
boost::asio::awaitable<std::optional<AcceptedUpload>> createAndSendUploadResponse(
    std::shared_ptr<Client> client, const extender_protocol::UpgradeUploadRequest& request);

// Stores one part (the first creates or truncates the file; others append) and, at the last
// part, compares the file's digest with `expectedHash`; a mismatch fails with an error for which
// IsCorruptedPackage holds. A file larger than `sizeLimit` after the write, whoever wrote its
// bytes, fails with an error for which IsOversizedPackage holds. Blocks: call it on the blocking
// pool.
errors::Error appendFileToUpgradeDir(const std::string& path, const extender_protocol::UpgradeFileUpload& part,
                                     std::int64_t maxBufferSize, const std::string& expectedHash,
                                     std::uint64_t sizeLimit, std::chrono::steady_clock::time_point start);
bool IsCorruptedPackage(const errors::Error& err);
bool IsOversizedPackage(const errors::Error& err);

// Creates the directory with its parents, mode 0770, owned by the user and group "morvane".
// Blocks.
errors::Error createIncomingDir(const std::string& path);

}  // namespace extender
