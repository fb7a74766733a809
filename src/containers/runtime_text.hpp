#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

// What the agent reads from the runtime's outputs and writes on its command lines; no I/O.
namespace containers {

// The longest version output that is parsed at all.
inline constexpr std::size_t kMaxVersionText = 2048;

// "Client: <version> Server: <version>" from the output of "version"; either part is left out
// when the output has none, and the whole text is empty for an output longer than
// kMaxVersionText.
std::string ParseDockerVersion(std::string_view output);

// The container identifier in a lookup's or a start's output: one hexadecimal word and at most
// one line feed after it.
errors::Result<std::string> resolveContainerIDFromResponse(std::string_view output);

// The identifiers in the output of a lookup, one hexadecimal word a line (a name filter may match
// several containers); "No container found. Launching new one." when there is none.
errors::Result<std::vector<std::string>> ContainerIDsFromLookup(std::string_view output);

// The container's name in the output of "inspect --format {{.Name}}", without the "/" that Docker
// puts before it.
std::string InspectedName(std::string_view output);

// The host port in the output of "port" ("3389/tcp -> 127.0.0.1:14001").
errors::Result<std::uint16_t> ParseContainerPort(std::string_view output);

// Host ports published by running containers, from the output of "ps --format '{{.Ports}}'".
std::set<int> ParsePortsInUse(std::string_view output);

struct PortRange {
  int min = 0;
  int max = 0;
};

// The ports of the range that no container publishes, ascending; "No available port" when
// every one is taken.
errors::Result<std::vector<int>> FreePorts(PortRange range, const std::set<int>& inUse);

// The configured extra start parameters without the characters a shell would act on, and with
// a space after them.
std::string validateParam(std::string_view text);

struct StartLine {
  std::string envFile;
  std::string containerName;
  int port = 0;
  std::string extraParams;  // validateParam's result
  std::string debugOption;  // empty or "--log-level=debug "
  std::string volume;       // empty or "-v <dir>:/home/.morvane/Downloads:z "
  std::string image;
};

// The argument list of the start command: the line filled in, double spaces made single, split
// at single spaces.
std::vector<std::string> StartArguments(const StartLine& line);

}  // namespace containers
