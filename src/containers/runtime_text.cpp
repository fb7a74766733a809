#include "containers/runtime_text.hpp"

#include <charconv>

#include "logging/logging.hpp"
#include "misc/text/text.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace containers {
namespace {

bool isHexWord(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Why isHexWord refused `text`.
errors::Error hexDecodingError(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return textfmt::Errorf("invalid hexadecimal byte: %q", std::string(1, c));
    }
  }
  return errors::New("odd length hexadecimal text");
}

constexpr const char* kNoContainer = "No container found. Launching new one.";

std::string_view withoutOneLineFeed(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::string replaceDoubleSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

}  // namespace

std::string ParseDockerVersion(std::string_view output) {
  if (output.size() > kMaxVersionText) return {};
  bool inClient = false, inServer = false;
  std::string client, server;
  for (std::string_view line : misc::SplitAll(output, '\n')) {
    if (line.find("Client:") != std::string_view::npos) {
      inClient = true;
    } else if (line.find("Server:") != std::string_view::npos) {
      inServer = true;
    } else if (auto at = line.find("Version:"); at != std::string_view::npos) {
      std::string version(misc::TrimSpace(line.substr(at + 8)));
      if (inClient && client.empty()) {
        client = std::move(version);
      } else if (inServer && server.empty()) {
        server = std::move(version);
      }
    }
  }
  std::string text;
  if (!client.empty()) text += "Client: " + client + " ";
  if (!server.empty()) text += "Server: " + server;
  return text;
}

errors::Result<std::string> resolveContainerIDFromResponse(std::string_view output) {
  std::string_view id = withoutOneLineFeed(output);
  if (id.empty()) return errors::New(kNoContainer);
  if (!isHexWord(id)) {
    logging::Errorf("Failed to resolve container id, invalid input '%s'", textfmt::Clip(id));
    return hexDecodingError(id);
  }
  return std::string(id);
}

errors::Result<std::vector<std::string>> ContainerIDsFromLookup(std::string_view output) {
  std::string_view text = withoutOneLineFeed(output);
  if (text.empty()) return errors::New(kNoContainer);
  std::vector<std::string> ids;
  for (std::string_view line : misc::SplitAll(text, '\n')) {
    if (line.empty() || !isHexWord(line)) {
      logging::Errorf("Failed to resolve container id, invalid input '%s'", textfmt::Clip(text));
      return line.empty() ? errors::New("empty line in the container lookup") : hexDecodingError(line);
    }
    ids.emplace_back(line);
  }
  return ids;
}

std::string InspectedName(std::string_view output) {
  std::string_view name = withoutOneLineFeed(output);
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

errors::Result<std::uint16_t> ParseContainerPort(std::string_view output) {
  auto pieces = misc::SplitAll(withoutOneLineFeed(output), ':');
  std::string_view last = pieces.back();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), value);
  bool whole = ec == std::errc() && end == last.data() + last.size();
  if (ec == std::errc::result_out_of_range || (whole && value > 65535)) {
    return textfmt::Errorf("port %q out of range", textfmt::Clip(last));
  }
  if (!whole) return textfmt::Errorf("invalid port %q", textfmt::Clip(last));
  return static_cast<std::uint16_t>(value);
}

std::set<int> ParsePortsInUse(std::string_view output) {
  std::set<int> ports;
  for (std::string_view line : misc::SplitAll(output, '\n')) {
    for (std::string_view piece : misc::SplitAll(line, ',')) {
      auto arrow = piece.find("->");
      if (arrow == std::string_view::npos || piece.find("->", arrow + 2) != std::string_view::npos) continue;
      std::string_view host = misc::SplitAll(piece.substr(0, arrow), ':').back();
      int port = 0;
      auto [end, ec] = std::from_chars(host.data(), host.data() + host.size(), port);
      if (ec == std::errc() && end == host.data() + host.size()) ports.insert(port);
    }
  }
  return ports;
}

errors::Result<std::vector<int>> FreePorts(PortRange range, const std::set<int>& inUse) {
  if (static_cast<int>(inUse.size()) == range.max - range.min + 1) {
    logging::Errorf("No available port");
    return errors::New("No available port");
  }
  std::vector<int> free;
  for (int port = range.min; port <= range.max; ++port) {
    if (!inUse.contains(port)) free.push_back(port);
  }
  return free;
}

std::string validateParam(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  for (char c : text) {
    if (std::string_view(";&|\n`\"'").find(c) == std::string_view::npos) out += c;
  }
  out += ' ';
  return out;
}

std::vector<std::string> StartArguments(const StartLine& line) {
  std::string text = textfmt::Sprintf("run --env-file %s --rm --network bridge --name %s -p 127.0.0.1:%d:3389 %s%s--shm-size=1gb %s-d %s",
                                      line.envFile, line.containerName, line.port, line.extraParams,
                                      line.debugOption, line.volume, line.image);
  std::string single = replaceDoubleSpaces(text);
  std::vector<std::string> args;
  for (std::string_view piece : misc::SplitAll(single, ' ')) args.emplace_back(piece);
  return args;
}

}  // namespace containers
