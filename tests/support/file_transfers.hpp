#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "digest/sha256_stream.hpp"
#include "extender_protocol/control_frame.hpp"
#include "extender_protocol/messages.hpp"
#include "secsh/unmarshal.hpp"
#include "support/relay_server.hpp"

// The server's side of the Carrier's file transfers on the development server: files sent into a
// session directory (upload) and files the agent offers and sends (download).
namespace devserver {

namespace ft_proto = extender_protocol;

// The next control frame numbered `number`; frames before it are dropped.
inline std::optional<Frame> NextControlFrame(RelayServer& server, std::uint8_t number,
                                             std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto frame = server.ReadControl(left);
    if (!frame) return std::nullopt;
    if (frame->number == number) return frame;
  }
}

template <class Record>
std::optional<Record> NextControlRecord(RelayServer& server, std::uint8_t number,
                                        std::chrono::milliseconds timeout = 10s) {
  auto frame = NextControlFrame(server, number, timeout);
  Record record;
  if (!frame || secsh::Unmarshal(frame->payload, record)) return std::nullopt;
  return record;
}

// A file's parts as the server sends them: full parts of `partSize` bytes, the rest, and an
// empty part marked last; a file of one part or less goes as one part marked last.
inline std::vector<ft_proto::CarrierFileUpload> UploadParts(std::span<const std::uint8_t> content, std::size_t partSize,
                                                            const std::string& filename) {
  std::vector<ft_proto::CarrierFileUpload> parts;
  auto total = static_cast<std::uint32_t>(content.size() / partSize + 1);
  auto part = [&](std::span<const std::uint8_t> data, bool last) {
    parts.push_back({ft_proto::CarrierVersion, static_cast<std::uint32_t>(parts.size() + 1), total, last,
                     static_cast<std::int64_t>(content.size()), "", filename, {data.begin(), data.end()}});
  };
  if (content.size() <= partSize) {
    part(content, true);
    return parts;
  }
  for (std::size_t at = 0; at < content.size(); at += partSize) {
    part(content.subspan(at, std::min(partSize, content.size() - at)), false);
  }
  part({}, true);
  return parts;
}

// How the server ends an upload after its parts: it waits for the agent to close the
// connection, or drops it at once as a server that dies mid-file would.
enum class UploadEnd { WaitForAgent, Drop };

struct UploadOutcome {
  // The agent's first message on the upload connection.
  std::optional<ft_proto::CarrierFileUploadResponse> response;
  // The agent closed the connection after the parts.
  bool agentClosed = false;
};

// What a transfer needs of a server: a control frame to the agent, and the connection that the
// agent opened at a path below the service ("fileupload/<id>/<upload id>").
struct TransferSide {
  std::function<bool(std::uint8_t number, const std::vector<std::uint8_t>& payload)> sendControl;
  std::function<std::shared_ptr<DataConnection>(const std::string& path)> connection;
};

// The parts to send, made once the agent's response with its limits is in.
using PartsFor = std::function<std::vector<ft_proto::CarrierFileUpload>(const ft_proto::CarrierFileUploadResponse&)>;

// Sends MSG_CARRIER_FILE_UPLOAD_REQUEST, takes the agent's upload connection and its response,
// then sends the parts and the raw `frames` after them.
inline UploadOutcome Upload(const TransferSide& side, const ft_proto::CarrierFileUploadRequest& request,
                            const PartsFor& parts, UploadEnd end = UploadEnd::WaitForAgent,
                            const std::vector<std::vector<std::uint8_t>>& frames = {}) {
  UploadOutcome outcome;
  if (!side.sendControl(ft_proto::MSG_CARRIER_FILE_UPLOAD_REQUEST, Encode(request))) return outcome;
  auto connection = side.connection("fileupload/" + request.ID + "/" + request.UploadID);
  if (!connection) return outcome;
  auto first = connection->Receive();
  auto frame = first ? ParseFrame(*first) : std::nullopt;
  ft_proto::CarrierFileUploadResponse response;
  if (!frame || frame->number != ft_proto::CarrierFileUploadResponseNumber || secsh::Unmarshal(frame->payload, response)) {
    return outcome;
  }
  outcome.response = response;
  for (const auto& part : parts(response)) {
    auto payload = Encode(part);
    connection->Send(ft_proto::ControlFrame(ft_proto::MSG_CARRIER_FILE_UPLOAD, payload));
  }
  for (const auto& raw : frames) connection->Send(raw);
  if (end == UploadEnd::Drop) connection->Drop();
  outcome.agentClosed = connection->WaitClosed(30s);
  return outcome;
}

inline TransferSide SideOf(RelayServer& server) {
  return {[&server](std::uint8_t number, const std::vector<std::uint8_t>& payload) {
            return server.SendControl(number, payload);
          },
          [&server](const std::string& path) { return server.Data(path); }};
}

// The same with parts made beforehand (raw frames when `frames` is given instead).
inline UploadOutcome Upload(RelayServer& server, const ft_proto::CarrierFileUploadRequest& request,
                            const std::vector<ft_proto::CarrierFileUpload>& parts, UploadEnd end = UploadEnd::WaitForAgent,
                            const std::vector<std::vector<std::uint8_t>>& frames = {}) {
  return Upload(SideOf(server), request, [&parts](const auto&) { return parts; }, end, frames);
}

struct Downloaded {
  std::vector<ft_proto::CarrierFileDownload> parts;
  std::vector<std::uint8_t> content;
  // A part marked last arrived.
  bool complete = false;
};

// Adds one message of a download connection; false when it is not a part, or after the last.
inline bool AddDownloadPart(Downloaded& downloaded, const std::vector<std::uint8_t>& message) {
  auto frame = ParseFrame(message);
  ft_proto::CarrierFileDownload part;
  if (downloaded.complete || !frame || frame->number != ft_proto::MSG_CARRIER_FILE_DOWNLOAD ||
      secsh::Unmarshal(frame->payload, part)) {
    return false;
  }
  downloaded.content.insert(downloaded.content.end(), part.Data.begin(), part.Data.end());
  downloaded.complete = part.LastMessage;
  downloaded.parts.push_back(std::move(part));
  return true;
}

// Answers an offer with `downloadID` and takes the parts that the agent sends.
inline Downloaded Download(RelayServer& server, const ft_proto::CarrierFileDownloadRequest& offer,
                           const std::string& downloadID, const std::string& filename = "") {
  Downloaded downloaded;
  ft_proto::CarrierFileDownloadResponse response{ft_proto::CarrierVersion, offer.ID,
                                                 filename.empty() ? offer.Filename : filename, downloadID, ""};
  if (!server.SendControl(ft_proto::MSG_CARRIER_FILE_DOWNLOAD_RESPONSE, Encode(response))) return downloaded;
  auto connection = server.Data("filedownload/" + offer.ID + "/" + downloadID);
  if (!connection) return downloaded;
  while (auto message = connection->Receive(30s)) {
    if (!AddDownloadPart(downloaded, *message) || downloaded.complete) break;
  }
  connection->WaitClosed(10s);
  return downloaded;
}

inline std::string Sha256Of(std::span<const std::uint8_t> data) {
  digest::Sha256 sum;
  sum.Add(data);
  return sum.Hex();
}

}  // namespace devserver
