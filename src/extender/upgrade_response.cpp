/*
 * Decides whether an upgrade upload may go ahead and tells the server either way. Host stats are
 * resolved on the blocking pool. The refusal is the first that applies: stats failure, an
 * architecture mismatch, remote upgrades disabled in config, a size outside the package cap, or
 * the slot held by another upgrade. The response always carries that text, which is empty on
 * acceptance. A refusal or a failed send also sends an abort status and yields nothing, while
 * acceptance returns the stats and the held slot.
 */
#include "config/config.hpp"
#include "extender/client.hpp"
#include "extender/status_message.hpp"
#include "extender/upgrade_transfer.hpp"
#include "extender_protocol/message_numbers.hpp"
#include "extender_protocol/versions.hpp"
#include "logging/logging.hpp"
#include "misc/hoststats/system_stats.hpp"
#include "net/runtime.hpp"
#include "secsh/marshal.hpp"
#include "textfmt/textfmt.hpp"
#include "upgrade/unpack.hpp"

namespace extender {

namespace proto = extender_protocol;

boost::asio::awaitable<std::optional<AcceptedUpload>> createAndSendUploadResponse(
    std::shared_ptr<Client> client, const proto::UpgradeUploadRequest& request) {
  logging::Debugf("Sending upload response");
  bool allowed = config::GetBoolWithDefault("remote_upgrades.allow_remote_upgrades", true);
  auto resolveStats = [] { return misc::ResolveSystemStats({}); };
  auto [stats, statsErr] = co_await net::OnBlockingPool(resolveStats);
  std::string refusal;
  if (statsErr) {
    logging::Errorf("Failed to resolve system stats: %s", statsErr);
    refusal = "Failed to resolve system arch, upgrade failed";
  } else if (request.Arch != stats.Host.KernelArch) {
    refusal = textfmt::Sprintf("Invalid CPU architecture %s, RPM for %s required. Upgrade aborted.", request.Arch,
                               stats.Host.KernelArch);
  } else if (!allowed) {
    refusal = "Zirovize remote upgrades have been disabled by configuration file. Upgrade aborted.";
  } else if (request.Filesize < 0 || static_cast<std::uint64_t>(request.Filesize) > upgrade::kMaxPackageBytes) {
    // The package is unpacked from memory: a size without a bound would let the server take it all.
    refusal = textfmt::Sprintf("Upgrade package size %d is outside 0 to %d bytes. Upgrade aborted.", request.Filesize,
                               upgrade::kMaxPackageBytes);
  }
  // The slot is taken only when every other check passed, so a refused request never holds it and
  // never blocks a later one.
  std::optional<UpgradeSlot> slot = refusal.empty() ? UpgradeSlot::Take() : std::nullopt;
  if (refusal.empty() && !slot) refusal = "Another upgrade is in progress. Upgrade aborted.";

  proto::UpgradeUploadResponse response{proto::StatusVersion, request.Filename, request.UploadID, refusal};
  auto [payload, encodeErr] = secsh::Marshal(response);
  if (encodeErr) {
    logging::Errorf("Failed to encode upgrade upload response: %v", encodeErr);
    co_await StatusAborted(client, "Failed to encode upload response. Upgrade aborted.");
    co_return std::nullopt;
  }
  if (auto err = co_await client->ControlTransport().WriteControlMessage(proto::MSG_UPGRADE_UPLOAD_RESPONSE, payload)) {
    logging::Errorf("Failed to send file upload response: %v", err);
    co_await StatusAborted(client, "Failed to send upload response. Upgrade aborted.");
    co_return std::nullopt;
  }
  if (!refusal.empty()) {
    co_await StatusAborted(client, refusal);
    co_return std::nullopt;
  }
  // The slot moves out to the caller, which keeps other upgrades out until the returned value is
  // dropped.
  co_return AcceptedUpload{std::move(stats), std::move(*slot)};
}

}  // namespace extender
