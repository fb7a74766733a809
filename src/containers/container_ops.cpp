/*
 * Drives the container runtime's command line for browser-session containers: checking the
 * runtime, creating the shared network, naming, starting, finding, connecting, waiting on and
 * removing containers. Each operation builds an argument list, awaits runDocker and turns its
 * output or error into a result, logging along the way; settings travel by value in
 * RuntimeSettings, while a few values are read straight from the configuration. A session is
 * started by runDockerContainer, which picks a random free host port and retries on port clashes,
 * and is found again by resolveContainer, which narrows a name lookup to one exact ID and then
 * asks, with retries, for its published port.
 */
#include "containers/container_ops.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "misc/policy/ipnet.hpp"
#include "misc/text/strip_invalid_chars.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace containers {
namespace {

namespace asio = boost::asio;

constexpr int kStartAttempts = 11;
constexpr int kPortAttempts = 10;
constexpr std::size_t kAgentNameBytes = 32;

// A uniformly chosen index below `n`, from the system's secure random source.
std::optional<std::size_t> secureIndexBelow(std::size_t n) {
  // Rejection sampling: r is accepted only below the largest multiple of n, so r % n favours no
  // index; for n = 2 only UINT64_MAX itself is redrawn. n must be non-zero, which
  // runDockerContainer ensures by stopping on an empty list first.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (true) {
    std::uint64_t r = 0;
    // A failure of the random source yields no index rather than a value.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return std::nullopt;
    if (r < limit) return static_cast<std::size_t>(r % n);
  }
}

bool portTaken(const std::string& errText) {
  // Matches the error text by substring, since the runtime reports a port clash only in its
  // message.
  return errText.find("failed: port is already allocated") != std::string::npos ||
         errText.find("bind: address already in use") != std::string::npos;
}

// The one of `ids` whose container is named `name`. A container gone since the lookup is skipped.
asio::awaitable<errors::Result<std::string>> idOfContainerNamed(RuntimeSettings settings, std::vector<std::string> ids,
                                                              std::string name) {
  for (const auto& id : ids) {
    // Docker's name filter also matches partial names, so each returned ID is inspected and only
    // the exact name is accepted.
    auto inspect = runDocker(settings, false, {"inspect", "--type", "container", "--format", "{{.Name}}", id});
    DockerOutput answer = co_await std::move(inspect);
    std::string named = InspectedName(answer.out);
    if (named == name) co_return id;
    logging::Debugf("Container %s is named %s, not %s", id, textfmt::Clip(named), name);
  }
  co_return textfmt::Errorf("No container is named %s", name);
}

}  // namespace

// The network is used unless the key is set to false.
bool NetworkEnabled() { return config::GetBoolWithDefault("docker_network_enabled", true); }

asio::awaitable<errors::Error> checkDockerVersion(RuntimeSettings settings) {
  // Checked before any command runs, so a missing path gives this message instead of a spawn
  // error.
  if (settings.DockerBinaryPath.empty()) {
    co_return errors::New(
        "Docker binary path not defined, please check your settings in /opt/morvane/etc/carrier-config.toml");
  }
  auto run = runDocker(settings, true, {"version"});
  DockerOutput version = co_await std::move(run);
  if (version.err) co_return version.err;
  logging::Debugf("Found Docker version: %s", textfmt::Clip(version.out, 4096));
  co_return errors::Error{};
}

asio::awaitable<errors::Error> createDockerNetworkIfNotExists(RuntimeSettings settings) {
  auto lookup = runDocker(settings, false, {"network", "inspect", kNetworkName});
  DockerOutput found = co_await std::move(lookup);
  // Measures the output as a JSON string literal, which adds two quotes and escapes control
  // characters: empty output measures 2, and only output whose literal exceeds 5 characters counts
  // as an existing network. The lookup's own error is not consulted.
  std::size_t literal = boost::json::serialize(boost::json::string(found.out)).size();
  if (literal > 5) {
    logging::Infof("Network 'kiosked' already exists, size: %d. Not creating.", literal);
    co_return errors::Error{};
  }
  std::string subnet = config::GetStringWithDefault("docker_container_subnet_cidr", "172.24.0.0/16");
  std::string ipRange = config::GetStringWithDefault("docker_container_ip_range_cidr", "172.24.0.0/16");
  // Both ranges are validated before the create command runs, so a bad value never reaches the
  // runtime.
  if (auto parsed = misc::ParseCIDR(subnet); parsed.err) {
    logging::Errorf("Failed to parse docker_container_subnet_cidr: %s", parsed.err);
    co_return parsed.err;
  }
  if (auto parsed = misc::ParseCIDR(ipRange); parsed.err) {
    logging::Errorf("Failed to parse docker_container_ip_range_cidr: %s", parsed.err);
    co_return parsed.err;
  }
  auto create = runDocker(settings, true,
                          {"network", "create", "--driver=bridge", "--subnet=" + subnet, "--ip-range=" + ipRange,
                           kNetworkName});
  DockerOutput created = co_await std::move(create);
  if (created.err) co_return created.err;
  logging::Infof("Created docker network: %s", textfmt::Clip(created.out));
  co_return errors::Error{};
}

std::string getBrowserContainerName(std::string_view containerSessionID) {
  std::string agent = misc::StripInvalidChars(config::GetString("carrier_name"), "");
  // The carrier name is cut to its first 32 bytes after stripping, so a 40-byte name loses its
  // last 8 while the session ID stays whole.
  if (agent.size() > kAgentNameBytes) agent.resize(kAgentNameBytes);
  return textfmt::Sprintf("morvane-session-%s-%s", agent, containerSessionID);
}

asio::awaitable<errors::Result<FoundContainer>> resolveContainer(RuntimeSettings settings,
                                                                std::string containerName) {
  auto lookup = runDocker(settings, true, {"ps", "-aqf", "name=" + containerName});
  DockerOutput found = co_await std::move(lookup);
  if (found.err) {
    logging::Debugf("Cannot find container with name %s", containerName);
    co_return found.err;
  }
  auto [ids, idErr] = ContainerIDsFromLookup(found.out);
  if (idErr) co_return idErr;
  auto naming = idOfContainerNamed(settings, std::move(ids), containerName);
  auto [id, nameErr] = co_await std::move(naming);
  if (nameErr) co_return nameErr;
  // The exact ID found above is the one whose published port is asked for.
  auto portLookup = resolveContainerPort(settings, id);
  auto [port, portErr] = co_await std::move(portLookup);
  if (portErr) co_return portErr;
  logging::Debugf("Found container %s with ID %s, port %d", containerName, id, port);
  co_return FoundContainer{id, port};
}

asio::awaitable<errors::Result<std::uint16_t>> resolveContainerPort(RuntimeSettings settings,
                                                                   std::string containerID) {
  DockerOutput answer;
  // Up to 10 tries with settings.PortRetryPause between them, so at most 9 pauses; the last
  // failure returns its error without waiting.
  for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
    auto ask = runDocker(settings, true, {"port", containerID});
    answer = co_await std::move(ask);
    if (!answer.err) break;
    logging::Debugf("Container not found, retrying..");
    if (attempt == kPortAttempts) co_return answer.err;
    asio::steady_timer pause(co_await asio::this_coro::executor, settings.PortRetryPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto [port, err] = ParseContainerPort(answer.out);
  if (err) co_return err;
  logging::Debugf("Resolved container port %d", port);
  co_return port;
}

errors::Result<PortRange> ContainerPortRange() {
  // Both bounds must lie in 1024..65535 and are rejected, not clamped, when outside; reversed
  // bounds are swapped, so min 15000 and max 14000 give 14000..15000, and the casts to int keep
  // the value after these checks.
  auto inRange = [](std::int64_t port) { return port >= 1024 && port <= 65535; };
  std::int64_t min = config::GetIntWithDefault("web_container.web_container_listen_port_min", 14000);
  std::int64_t max = config::GetIntWithDefault("web_container.web_container_listen_port_max", 15000);
  if (!inRange(min)) return errors::New("Invalid setting for web_container.web_container_listen_port_min");
  if (!inRange(max)) return errors::New("Invalid setting for web_container.web_container_listen_port_max");
  if (min > max) std::swap(min, max);
  return PortRange{static_cast<int>(min), static_cast<int>(max)};
}

asio::awaitable<errors::Result<std::string>> runDockerContainer(RuntimeSettings settings,
                                                               StartRequest request) {
  auto listing = runDocker(settings, true, {"ps", "--format", "'{{.Ports}}'"});
  DockerOutput published = co_await std::move(listing);
  if (published.err) co_return published.err;
  // Host ports already published by running containers are removed from the requested ones before
  // any start is tried.
  auto [candidates, freeErr] = FreePorts(request.ports, ParsePortsInUse(published.out));
  if (freeErr) co_return freeErr;
  StartLine line;
  line.envFile = request.envFile;
  line.containerName = request.containerName;
  line.extraParams = validateParam(config::GetString("additional_params"));
  // The debug option is added only when the runtime is Podman and the setting asks for it.
  line.debugOption = settings.EnablePodmanDebugLogs && settings.IsPodman ? "--log-level=debug " : "";
  line.volume = request.volume;
  line.image = request.image;
  bool retried = false;
  // Each try draws a random remaining port. A clash removes that port by moving the last one into
  // its slot, as order does not matter to a random draw; any other error is retried once and
  // returned the second time. A failed draw also uses up a try.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (candidates.empty()) co_return errors::New("No available port");
    auto index = secureIndexBelow(candidates.size());
    if (!index) {
      logging::Debugf("Error generating new index");
      continue;
    }
    line.port = candidates[*index];
    auto start = runDocker(settings, true, StartArguments(line));
    DockerOutput started = co_await std::move(start);
    // Success returns the start command's standard output.
    if (!started.err) co_return std::move(started.out);
    if (portTaken(started.errText)) {
      logging::Infof("Port %d is busy, retrying", line.port);
      candidates[*index] = candidates.back();
      candidates.pop_back();
    } else if (retried) {
      co_return started.err;
    } else {
      logging::Infof("Container startup error for port %d, retrying once", line.port);
      retried = true;
    }
  }
  co_return std::string{};
}

// Removal is forced; a failure to remove is only logged, and the caller gets nothing back.
asio::awaitable<void> removeFailedLaunch(RuntimeSettings settings, std::string container, errors::Error why) {
  logging::Warningf("Removing container %s: its launch failed after it started: %v", container, why);
  auto removal = runDocker(settings, true, {"rm", "-f", container});
  DockerOutput removed = co_await std::move(removal);
  if (removed.err) logging::Errorf("Could not remove container %s: %v", container, removed.err);
}

asio::awaitable<errors::Error> attachDockerNetwork(RuntimeSettings settings, std::string network,
                                                   std::string containerName) {
  // Runs nothing and returns no error when the network is disabled.
  if (!NetworkEnabled()) co_return errors::Error{};
  auto attach = runDocker(settings, true, {"network", "connect", network, containerName});
  DockerOutput attached = co_await std::move(attach);
  if (attached.err) co_return attached.err;
  logging::Debugf("Connected to network: '%s'", network);
  co_return errors::Error{};
}

asio::awaitable<errors::Error> WaitForContainerServicesToLaunch(RuntimeSettings settings,
                                                                std::string containerID) {
  logging::Debugf("Waiting for container services to launch");
  // Runs the script at this path inside the container and waits for it to finish; its failure is
  // logged and returned as it is.
  auto wait = runDocker(settings, true, {"exec", "-i", containerID, "/root/wait_for_startup.sh"});
  DockerOutput waited = co_await std::move(wait);
  if (waited.err) {
    logging::Errorf("Error: %s", waited.err);
    co_return waited.err;
  }
  logging::Debugf("Done");
  co_return errors::Error{};
}

}  // namespace containers
