/*
 * Start-up steps of the Carrier variant. The handlers are registered with one Notifier shared by
 * the dial and file transfer. prepareCarrier resolves the container runtime version, blocking
 * until it is known, and readies the file-transfer directory. The directory path is kept in a
 * process-wide holder under a mutex; fillContainerSettings copies it onto each client, so a client
 * filled before prepareCarrier gets an empty path.
 */
#include "program/carrier_setup.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "carrier/env_file.hpp"
#include "carrier/host_ids.hpp"
#include "carrier/web_app_dial.hpp"
#include "config/config.hpp"
#include "containers/docker_version.hpp"
#include "containers/images_in_use.hpp"
#include "containers/run_docker.hpp"
#include "extender/status_message.hpp"
#include "extender_protocol/messages.hpp"
#include "extenderutil/cert_context.hpp"
#include "filetransfer/handlers.hpp"
#include "logging/logging.hpp"
#include "misc/files/files.hpp"
#include "net/runtime.hpp"

namespace program {
namespace {

struct TransferDirectory {
  std::mutex m;
  std::string path;
};

TransferDirectory& transferDirectory() {
  // Allocated once and never freed, so the holder outlives static destruction.
  static auto* dir = new TransferDirectory;
  return *dir;
}

// True for any path that exists, whether or not it is a directory.
bool directoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The file-transfer directory, made when missing; empty when file transfer is off or the
// directory cannot be had. Problems go to standard output, as an operator starting the
// service by hand sees them.
std::string readyTransferDirectory() {
  // Turning file transfer off leaves the stored path empty, and fillContainerSettings copies that
  // empty path onto clients.
  if (!config::GetBoolWithDefault("web_filetransfer.enable_file_transfer", true)) {
    logging::Infof("Web file transfer is disabled.");
    return {};
  }
  std::string dir = config::GetStringWithDefault("web_filetransfer.morvane_file_transfer_dir", "/opt/morvane/filetransfer");
  // An existing path is used as it is.
  if (directoryExists(dir)) return dir;
  std::printf("Creating missing directory %s", dir.c_str());
  // Creates only the last component, with mode 0771 reduced by the umask; a missing parent makes
  // mkdir fail.
  if (::mkdir(dir.c_str(), 0771) != 0) {
    std::printf("ERROR: mkdir %s: %s. Could not create directory. File transfers will not be working.\n", dir.c_str(),
                std::strerror(errno));
    return {};
  }
  // Checks again after a mkdir that reported success.
  if (!directoryExists(dir)) {
    std::printf("Directory %s not found\n", dir.c_str());
    return {};
  }
  return dir;
}

// Does not use the client. It joins the image names with commas, so {"a","b"} gives "a,b" and an
// empty list gives "".
boost::asio::awaitable<std::string> imagesInUseText(const extender::Client&) {
  auto listing = containers::getDockerImagesInUse();
  auto images = co_await std::move(listing);
  std::string joined;
  for (const auto& image : images) joined += (joined.empty() ? "" : ",") + image;
  co_return joined;
}

}  // namespace

void registerCarrierHandlers() {
  auto files = std::make_shared<filetransfer::Notifier>();
  // The dial entry and the file-transfer handlers share this one notifier.
  extender::RegisterHandler(extender_protocol::MSG_CARRIER_DIAL, carrier::CarrierDialDispatchEntry(files));
  filetransfer::RegisterHandlers(files, carrier::resolveUserAndGroupIDs);
}

std::string prepareCarrier(bool registerMode) {
  // Only run mode removes leftover environment files.
  if (!registerMode) carrier::RemoveStaleEnvFiles();
  auto resolving = containers::ResolveDockerVersion(config::GetString("morvane_docker_binary_path"),
                                                    containers::RuntimeSettings{}.CommandLimit);
  // Blocks the calling thread until the version is known; get() rethrows any exception the
  // resolution raised.
  std::string version = boost::asio::co_spawn(net::Io(), std::move(resolving), boost::asio::use_future).get();
  logging::Debugf("Docker version: %s", version);
  std::string dir = readyTransferDirectory();
  {
    // Paired with the lock in fillContainerSettings, which reads the same path.
    std::lock_guard lock(transferDirectory().m);
    transferDirectory().path = dir;
  }
  extender::SetImagesInUseLister(imagesInUseText);
  return version;
}

errors::Error fillContainerSettings(extender::Client& client) {
  // With web applications off, the client is left as it is and no error is returned.
  if (!config::GetBoolWithDefault("morvane_webapps_enabled", false)) return {};
  // Any value other than "podman" counts as docker.
  client.IsPodman = config::GetStringWithDefault("container_service_type", "docker") == "podman";
  client.EnablePodmanDebugLogs = config::GetBoolWithDefault("enable_podman_debug_logs", false);
  client.DockerBinaryPath = config::GetString("morvane_docker_binary_path");
  client.DockerImageDirectory = config::GetString("morvane_docker_image_path");
  // The certificate file names are copied only when a certificate context has been published.
  if (auto context = extenderutil::GetCertContext()) {
    client.DockerContainerCertFileName = context->CertFileName;
    client.DockerContainerKeyFileName = context->KeyFileName;
  }
  {
    std::lock_guard lock(transferDirectory().m);
    client.DockerFileTransferDirectory = transferDirectory().path;
  }
  // Checked after the fields are set, so the client keeps them even when this fails.
  if (!misc::Exists(client.DockerBinaryPath).value) {
    logging::Errorf("Docker/podman binary not found: %s", client.DockerBinaryPath);
    return errors::New("Docker/podman binary not found: " + client.DockerBinaryPath);
  }
  logging::Debugf("Resolved docker config");
  logging::Debugf(client.IsPodman ? "container_service_type resolved as podman" : "container_service_type resolved as docker");
  logging::Debugf("binary path resolved as %s", client.DockerBinaryPath);
  return {};
}

}  // namespace program
