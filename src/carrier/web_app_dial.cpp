/*
 * Serves a carrier dial for a web-application session. processCarrierDialRequest sends a dial with
 * no web service name straight to the extender's dial path. Otherwise, sessionContainer checks the
 * session ID and the runtime, then reuses the container named for the session or calls
 * launchContainer. launchContainer holds a temporary environment file while launchWithEnvFile
 * decodes the profile, writes the environment, prepares the download volume, starts the container,
 * resolves its port and joins the network. It removes a container that started but could not be
 * readied. On success the request's address becomes the loopback port, and relayToContainer runs
 * detached on its own strand, waiting for services, dialing and optionally starting the downloads
 * watcher.
 */
#include "carrier/web_app_dial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "carrier/container_env.hpp"
#include "carrier/container_image.hpp"
#include "carrier/env_file.hpp"
#include "carrier/profile_data.hpp"
#include "carrier/transfer_dir.hpp"
#include "extender/client.hpp"
#include "extender/dial.hpp"
#include "extender/dial_reply.hpp"
#include "extender_protocol/messages.hpp"
#include "filetransfer/session_watch.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace carrier {
namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;

// Only version, ID, network and address are carried into the plain dial; profile data and session
// fields stay behind.
proto::DialRequest dialOf(const proto::CarrierDialRequest& request) {
  return {request.Version, request.ID, request.Network, request.Address};
}

// The relay of a dial whose container runs: waits for its services, then dials its port.
asio::awaitable<void> relayToContainer(std::shared_ptr<extender::Client> client,
                                       std::shared_ptr<filetransfer::Notifier> files, proto::CarrierDialRequest request,
                                       std::string containerID) {
  auto waiting = containers::WaitForContainerServicesToLaunch(RuntimeOf(*client), containerID);
  co_await std::move(waiting);
  logging::Debugf("Dialing..");
  auto dial = dialOf(request);
  auto dialing = extender::continueProcessDialRequest(client, std::move(dial), true);
  // A falsy record ends the relay. Otherwise the same record is handed to the downloads watcher
  // below.
  auto record = co_await std::move(dialing);
  if (!record) {
    logging::Errorf("Dial failed");
    co_return;
  }
  // The client-wide switch is checked first; the server's profile can still turn transfers off for
  // this connection below.
  bool transfers = client->Params().CarrierFileTransferEnabled;
  logging::Debugf("Filetransfer enabled in Carrier: %v", transfers);
  if (!transfers) co_return;
  if (request.ProfileData.empty()) {
    logging::Errorf("Missing dial data, dial failed");
    co_return;
  }
  auto [profile, err] = DecodeProfileData(request.ProfileData);
  // Here a decode error is only logged, and the partly decoded profile is still consulted. A
  // DisableFileTransfers value that decoded before or after a bad field therefore still applies.
  if (err) logging::Errorf("%v", err);
  if (profile.DisableFileTransfers) {
    logging::Infof("Carrier file transfer disabled for connection %s by server's request.", textfmt::Clip(request.ID));
    co_return;
  }
  auto watching =
      filetransfer::StartFSNotifier(client, std::move(files), request.ID, request.ContainerSessionID, record);
  // The watcher is detached on a fresh strand, so it outlives this coroutine; files was moved into
  // it.
  asio::co_spawn(asio::make_strand(net::Io()), std::move(watching), asio::detached);
}

// The container of the request's session, found or launched.
asio::awaitable<errors::Result<containers::FoundContainer>> sessionContainer(extender::Client& client,
                                                                            proto::CarrierDialRequest& request) {
  // The ID is checked before it becomes part of a container name or a directory path.
  if (!ValidContainerSessionID(request.ContainerSessionID)) {
    co_return textfmt::Errorf("invalid container session identifier %q", textfmt::Clip(request.ContainerSessionID));
  }
  auto runtime = RuntimeOf(client);
  auto checking = containers::checkDockerVersion(runtime);
  if (auto err = co_await std::move(checking)) co_return err;
  if (containers::NetworkEnabled()) {
    auto creating = containers::createDockerNetworkIfNotExists(runtime);
    if (auto err = co_await std::move(creating)) co_return err;
  }
  auto name = containers::getBrowserContainerName(request.ContainerSessionID);
  auto looking = containers::resolveContainer(runtime, name);
  auto [found, lookupErr] = co_await std::move(looking);
  // A lookup error is treated like "not found" and leads to a fresh launch; only an error-free
  // lookup with a non-empty ID reuses the container.
  if (!lookupErr && !found.id.empty()) {
    logging::Debugf("Reconnecting to container %s, port %d", found.id, found.port);
    co_return found;
  }
  auto launching = launchContainer(client, request);
  auto launched = co_await std::move(launching);
  if (!launched.err) logging::Debugf("Launched container %s, port %d", launched.value.id, launched.value.port);
  co_return launched;
}

}  // namespace

containers::RuntimeSettings RuntimeOf(const extender::Client& client) {
  containers::RuntimeSettings settings;
  settings.IsPodman = client.IsPodman;
  settings.EnablePodmanDebugLogs = client.EnablePodmanDebugLogs;
  settings.DockerBinaryPath = client.DockerBinaryPath;
  return settings;
}

// "abc-1.2_x" and "..." pass, while "", ".", ".." and "a/b" fail. The unsigned char keeps bytes
// above 127 inside the range isalnum accepts.
bool ValidContainerSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

namespace {

// A container just started: its host port, and its place in the containers' network.
asio::awaitable<errors::Result<containers::FoundContainer>> readyStarted(containers::RuntimeSettings runtime,
                                                                        std::string id, std::string name) {
  // The port is resolved by ID and the network attached by name; either failure is returned as is.
  auto portLookup = containers::resolveContainerPort(runtime, id);
  auto [port, portErr] = co_await std::move(portLookup);
  if (portErr) co_return portErr;
  auto attaching = containers::attachDockerNetwork(runtime, containers::kNetworkName, name);
  if (auto err = co_await std::move(attaching)) co_return err;
  co_return containers::FoundContainer{id, port};
}

// The launch once the environment file exists: its content, the container's start, port and
// network.
asio::awaitable<errors::Result<containers::FoundContainer>> launchWithEnvFile(extender::Client& client,
                                                                             proto::CarrierDialRequest& request,
                                                                             std::string image, std::string name,
                                                                             EnvFile& envFile) {
  ProfileData profile;
  // With no profile data the defaults are used. Unlike in the relay, a decode error here stops the
  // launch.
  if (!request.ProfileData.empty()) {
    auto decoded = DecodeProfileData(request.ProfileData);
    if (decoded.err) co_return decoded.err;
    profile = std::move(decoded.value);
  }
  auto resolving = resolveEnvVariablesForContainer(client, request, profile);
  auto env = co_await std::move(resolving);
  if (env.err) co_return env.err;
  // The lambda captures locals by reference; it is awaited on the next line, so they outlive it.
  auto writing = net::OnBlockingPool([&envFile, &env] { return envFile.Write(env.value); });
  if (auto err = co_await std::move(writing)) co_return err;

  auto runtime = RuntimeOf(client);
  // The port range is read before the transfer directory, so a bad range fails before any
  // directory is made.
  auto [ports, rangeErr] = containers::ContainerPortRange();
  if (rangeErr) co_return rangeErr;
  TransferDirRequest transfer{client.DockerFileTransferDirectory, client.IsPodman, request.ContainerSessionID};
  auto preparing = net::OnBlockingPool([&transfer, &profile] { return resolveFileTransferDirectory(transfer, profile); });
  auto [volume, volumeErr] = co_await std::move(preparing);
  if (volumeErr) co_return volumeErr;
  containers::StartRequest start{image, name, envFile.Path(), volume, ports};
  auto starting = containers::runDockerContainer(runtime, start);
  auto [output, startErr] = co_await std::move(starting);
  if (startErr) co_return startErr;

  auto [id, idErr] = containers::resolveContainerIDFromResponse(output);
  // When no ID can be read from the output, ready carries that error and readyStarted is skipped.
  errors::Result<containers::FoundContainer> ready(idErr);
  if (!idErr) {
    auto readying = readyStarted(runtime, id, name);
    ready = co_await std::move(readying);
  }
  // An empty output: no start succeeded. Otherwise the container runs, published, with the
  // session's password, and the next dial would take it as it is.
  if (ready.err && !output.empty()) {
    // Without a usable ID, the removal goes by the container's name instead.
    auto removing = containers::removeFailedLaunch(runtime, idErr ? name : id, ready.err);
    co_await std::move(removing);
  }
  co_return ready;
}

}  // namespace

asio::awaitable<errors::Result<containers::FoundContainer>> launchContainer(extender::Client& client,
                                                                           proto::CarrierDialRequest& request) {
  logging::Debugf("Dial ID=%v Session ID=%v", textfmt::Clip(request.ID), textfmt::Clip(request.SessionID));
  std::string name = containers::getBrowserContainerName(request.ContainerSessionID);
  logging::Debugf("Requested Browser variant is %s", textfmt::Clip(request.Browser));
  auto [image, imageErr] = resolveContainerImage(request.Browser);
  if (imageErr) co_return imageErr;
  logging::Debugf("Container Image=%v ContainerName=%v WebServiceName=%v", image, name,
                  textfmt::Clip(request.WebServiceName));
  auto creating = net::OnBlockingPool([] { return EnvFile::Create(); });
  auto created = co_await std::move(creating);
  if (created.err) co_return created.err;
  // The file is owned here rather than by launchWithEnvFile so it can be removed below whichever
  // way the launch ended.
  std::unique_ptr<EnvFile> envFile = std::move(created.value);
  auto launching = launchWithEnvFile(client, request, std::move(image), std::move(name), *envFile);
  auto launched = co_await std::move(launching);
  // Gone before the dial is answered; removing it is disk work too.
  auto removing = net::OnBlockingPool([&envFile] { envFile.reset(); });
  co_await std::move(removing);
  co_return launched;
}

asio::awaitable<void> processCarrierDialRequest(std::shared_ptr<extender::Client> client,
                                                std::shared_ptr<filetransfer::Notifier> files,
                                                proto::CarrierDialRequest request) {
  logging::Infof("Connection[%s]: connect to target %s/%s", textfmt::Clip(request.ID), textfmt::Clip(request.Network),
                 textfmt::Clip(request.Address));
  logging::Infof("WebServiceName: %s", textfmt::Clip(request.WebServiceName));
  logging::Infof("WebServiceURL: %s", textfmt::Clip(request.WebServiceURL));
  logging::Infof("SessionID: %s", textfmt::Clip(request.SessionID));
  // A dial with no web service name gets no container and is relayed as an ordinary dial.
  if (request.WebServiceName.empty()) {
    logging::Warningf("Carrier dialed in, but not a web service request! Address: %s", textfmt::Clip(request.Address));
    auto dial = dialOf(request);
    auto dialing = extender::continueProcessDialRequest(client, std::move(dial), true);
    co_await std::move(dialing);
    co_return;
  }
  logging::Infof("Received Web App service request for '%s'", textfmt::Clip(request.WebServiceName));
  // The address is copied before request is passed by reference to the container lookup, so the
  // failure log shows it as received.
  std::string address = request.Address;
  auto finding = sessionContainer(*client, request);
  auto [container, err] = co_await std::move(finding);
  if (err) {
    logging::Errorf("Connection[%s]: connect to target %s/%s failed: %v", textfmt::Clip(request.ID),
                    textfmt::Clip(request.Network), textfmt::Clip(address), textfmt::Clip(err.Message()));
    // The failure text goes back as the dial's status, and a failure to send it is only logged.
    auto replying = extender::sendDialStatus(*client, request.ID, err.Message());
    if (auto sendErr = co_await std::move(replying)) logging::Errorf(sendErr.Message());
    co_return;
  }
  request.Address = textfmt::Sprintf("127.0.0.1:%d", container.port);
  auto relay = relayToContainer(client, std::move(files), std::move(request), std::move(container.id));
  // Request, files and container ID are moved into the relay, and this coroutine returns without
  // waiting for it.
  asio::co_spawn(asio::make_strand(net::Io()), std::move(relay), asio::detached);
}

extender::DispatchEntry CarrierDialDispatchEntry(std::shared_ptr<filetransfer::Notifier> files) {
  return extender::MakeDispatchEntry<proto::CarrierDialRequest>(
      proto::CarrierDialVersion, "Connection[control]: failed to decode dial request message: %v",
      "Connection[control]: failed to decode dial request message: unsupported protocol version %d",
      extender::Runs::OwnTask,
      [files](std::shared_ptr<extender::Client> client, proto::CarrierDialRequest request) {
        // Each dial gets its own copy of the shared files pointer captured by the entry.
        return processCarrierDialRequest(std::move(client), files, std::move(request));
      });
}

}  // namespace carrier
