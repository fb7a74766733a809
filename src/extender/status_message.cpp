/*
 * Gathers a host snapshot and the client's state into a status report and writes it on the
 * client's control transport; the four Status* helpers only fix the kind. System stats are
 * collected on the blocking pool for the mounts from DiskMountList, and BuildStatusMessage then
 * takes its disk thresholds from that same list. The optional image lister is a process-wide
 * function installed by SetImagesInUseLister and read under listerM.
 */
#include "extender/status_message.hpp"

#include <mutex>

#include "extender/client.hpp"
#include "extender_protocol/message_numbers.hpp"
#include "logging/logging.hpp"
#include "misc/hoststats/system_stats.hpp"
#include "net/runtime.hpp"
#include "secsh/marshal.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {
namespace {

std::mutex listerM;
ImagesInUseFn imagesLister;  // guarded by listerM

// Returns a copy taken under the lock, so the lister can be called and awaited without holding
// listerM.
ImagesInUseFn currentLister() {
  std::lock_guard lock(listerM);
  return imagesLister;
}

// Logs at error level and passes the error through, so each failure path reports and returns in
// one statement.
errors::Error logged(errors::Error err) {
  logging::Errorf("%v", err);
  return err;
}

}  // namespace

void SetImagesInUseLister(ImagesInUseFn lister) {
  std::lock_guard lock(listerM);
  imagesLister = std::move(lister);
}

boost::asio::awaitable<errors::Error> SendStatusMessage(std::shared_ptr<Client> client, std::string text,
                                                        StatusKind kind) {
  auto mounts = DiskMountList();
  // statvfs and the /proc reads may block.
  auto [stats, statsErr] = co_await net::OnBlockingPool([&mounts] { return misc::ResolveSystemStats(mounts); });
  if (statsErr) {
    logging::Errorf("failed to resolve system stats: %v", statsErr);
    co_return statsErr;
  }

  StatusReport report;
  report.Text = text;
  report.Kind = kind;
  report.ClientID = client->Params().ClientID;
  report.ExtenderStartTimeUTC = client->Params().ExtenderStartTimeUTC;
  report.ActiveConnections = static_cast<std::int64_t>(client->ActiveConnections());
  report.DockerVersion = client->Params().DockerVersion;
  // Images are listed only for a Docker setup with a known binary. Otherwise the field stays
  // empty, as it does when no lister is installed.
  if (!client->IsPodman && !client->DockerBinaryPath.empty()) {
    if (auto lister = currentLister()) report.ContainerImagesInUse = co_await lister(*client);
  }
  auto request = BuildStatusMessage(report, mounts, stats, std::chrono::system_clock::now());

  auto [payload, encodeErr] = secsh::Marshal(request);
  if (encodeErr) co_return logged(textfmt::Errorf("failed to encode status message request: %v", encodeErr));

  if (!text.empty()) {
    // Upgrade statuses carry names that the server chose.
    logging::Debugf("Sending status [%s]: %s", request.StatusDetails.UpgradeStatus, textfmt::Clip(text));
  } else {
    logging::Debugf("Sending periodic status message");
  }
  auto sendErr =
      co_await client->ControlTransport().WriteControlMessage(extender_protocol::MSG_STATUS_MESSAGE_REQUEST, payload);
  if (sendErr) co_return logged(textfmt::Errorf("failed to send status message request: %v", sendErr));
  co_return errors::Error{};
}

boost::asio::awaitable<errors::Error> StatusUpdate(std::shared_ptr<Client> client, std::string text) {
  // Not a coroutine itself: it returns SendStatusMessage's awaitable, into whose frame client and
  // text are moved.
  return SendStatusMessage(std::move(client), std::move(text), StatusKind::Update);
}

boost::asio::awaitable<errors::Error> StatusSuccess(std::shared_ptr<Client> client, std::string text) {
  return SendStatusMessage(std::move(client), std::move(text), StatusKind::Success);
}

boost::asio::awaitable<errors::Error> StatusAborted(std::shared_ptr<Client> client, std::string text) {
  return SendStatusMessage(std::move(client), std::move(text), StatusKind::Aborted);
}

boost::asio::awaitable<errors::Error> StatusRolledBack(std::shared_ptr<Client> client, std::string text) {
  return SendStatusMessage(std::move(client), std::move(text), StatusKind::RolledBack);
}

}  // namespace extender
