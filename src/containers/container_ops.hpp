#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "containers/run_docker.hpp"
#include "containers/runtime_text.hpp"
#include "errors/error.hpp"

// The runtime commands of a web-application launch, in the order a launch uses them. Coroutine
// parameters are taken by value: they outlive the caller's temporaries.
namespace containers {

// The containers' own network.
inline constexpr const char* kNetworkName = "kiosked";

// Whether containers get their own network (docker_network_enabled).
bool NetworkEnabled();

// Fails when no runtime is configured or it does not answer "version".
boost::asio::awaitable<errors::Error> checkDockerVersion(RuntimeSettings settings);
boost::asio::awaitable<errors::Error> createDockerNetworkIfNotExists(RuntimeSettings settings);

// "morvane-session-<agent name>-<container session>"; the session identifier has been checked.
std::string getBrowserContainerName(std::string_view containerSessionID);

struct FoundContainer {
  std::string id;
  std::uint16_t port = 0;
};

// The container of exactly that name, stopped ones included, with its host port. The runtime's
// name filter also finds names that merely contain a match of the name read as a regular
// expression; each container it finds is asked for its name.
boost::asio::awaitable<errors::Result<FoundContainer>> resolveContainer(RuntimeSettings settings,
                                                                       std::string containerName);
// Asks for the port until the runtime knows the container, ten times at most.
boost::asio::awaitable<errors::Result<std::uint16_t>> resolveContainerPort(RuntimeSettings settings,
                                                                          std::string containerID);

// The configured host port range for containers.
errors::Result<PortRange> ContainerPortRange();

struct StartRequest {
  std::string image;
  std::string containerName;
  std::string envFile;
  std::string volume;  // empty or the volume argument with its trailing space
  PortRange ports;
};

// Starts the container on a random free port of the range, retrying on ports that turn out to be
// taken. Its output holds the new container's identifier; empty when eleven starts did not do.
boost::asio::awaitable<errors::Result<std::string>> runDockerContainer(RuntimeSettings settings,
                                                                      StartRequest request);

// Removes a container that a launch started but could not make ready, so that no later dial
// finds it; `why` is what went wrong. Failures are logged.
boost::asio::awaitable<void> removeFailedLaunch(RuntimeSettings settings, std::string container, errors::Error why);

// Connects the container to the network unless the containers' network is turned off.
boost::asio::awaitable<errors::Error> attachDockerNetwork(RuntimeSettings settings, std::string network,
                                                          std::string containerName);
// Runs the container's start-up wait script to its end.
boost::asio::awaitable<errors::Error> WaitForContainerServicesToLaunch(RuntimeSettings settings,
                                                                       std::string containerID);

}  // namespace containers
