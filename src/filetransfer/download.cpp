#include "filetransfer/download.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <vector>

#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "filetransfer/confined.hpp"
#include "filetransfer/outgoing_file.hpp"
#include "filetransfer/transfer_connection.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "secsh/marshal.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace filetransfer {
namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;

// The part's other fields; the data go in as they are read.
struct PartHeader {
  const extender::ClientParameters& params;
  const std::string& filename;
  std::int64_t filesize;
  std::uint32_t totalParts;
};

asio::awaitable<errors::Error> sendPart(extenderutil::ExtenderTransport& trans, const PartHeader& header,
                                        proto::CarrierFileDownload& part) {
  part.Version = proto::CarrierVersion;
  part.ClientID = header.params.ClientID;
  part.ClientSecret = header.params.ClientSecret;
  part.TotalParts = header.totalParts;
  part.Filesize = header.filesize;
  part.Filename = header.filename;
  logging::ZETTrace(3, "Sending file to Morvane, part #: %d/%d", part.PartNumber, part.TotalParts);
  auto [payload, err] = secsh::Marshal(part);
  if (err) co_return textfmt::Errorf("Failed to encode download data: %v", err);
  if (auto sendErr = co_await trans.WriteControlMessage(proto::MSG_CARRIER_FILE_DOWNLOAD, payload)) {
    co_return textfmt::Errorf("Failed to send download data: %v", sendErr);
  }
  co_return errors::Error{};
}

// Opens the file that the response names; none after a logged refusal.
std::optional<OutgoingFile> openNamedFile(const std::string& transferDir, const std::string& filename,
                                          std::int64_t maxFileSize) {
  auto clean = RelativeInside(transferDir, filename);
  if (!clean) {
    logging::Errorf("Error opening file %s: not inside the transfer directory", textfmt::Clip(filename));
    return std::nullopt;
  }
  auto [dir, dirErr] = OpenDirectory(transferDir);
  auto [file, err] = dirErr ? errors::Result<OutgoingFile>(dirErr) : OutgoingFile::Open(dir.get(), *clean);
  if (err) {
    logging::Errorf("Error opening file %s", textfmt::Clip(filename));
    logging::Errorf("%v", err);
    return std::nullopt;
  }
  if (file.Size() > maxFileSize) {
    logging::Errorf("Too large file %d. maximum allowed: %d", file.Size(), maxFileSize);
    return std::nullopt;
  }
  return std::move(file);
}

// Why the bytes read are not what was announced; empty when they are.
std::string checkAgainstAnnounced(const Notifier& files, OutgoingFile& file, const std::string& path) {
  auto [digest, err] = file.Finish();
  if (err) return err.Message();
  auto announced = files.RecallAnnounced(path);
  if (announced && (announced->size != file.Size() || announced->digest != digest)) {
    return "the file changed after it was announced";
  }
  return {};
}

// One read of the file: its bytes, whether it is the last part, and why the file cannot be sent
// as it is (a read failure, or a change found at the end).
struct ReadPart {
  std::span<std::uint8_t> data;
  bool last = false;
  std::string failure;
};

ReadPart readPart(const Notifier& files, OutgoingFile& file, std::vector<std::uint8_t>& buffer, bool whole,
                  const std::string& path) {
  auto [data, err] = file.Read(buffer);
  ReadPart read{data, whole || (!err && data.empty()), err ? err.Message() : std::string()};
  if (read.last && read.failure.empty()) read.failure = checkAgainstAnnounced(files, file, path);
  read.last = read.last || !read.failure.empty();
  return read;
}

using PartReady = asio::experimental::concurrent_channel<void(boost::system::error_code, ReadPart)>;

// Sends the parts; a file that fits one read goes as one part marked last, a larger one as
// full parts, the rest, and an empty last part. The next part is read (and hashed) on the
// blocking pool while the one before is on its way.
asio::awaitable<void> sendFile(extender::Client& client, const Notifier& files, extenderutil::ExtenderTransport& trans,
                               OutgoingFile& file, const proto::CarrierFileDownloadResponse& response) {
  const auto& params = client.Params();
  auto partSize = static_cast<std::size_t>(std::max<std::int64_t>(params.MaxBufferSize, 1));
  PartHeader header{params, response.Filename, file.Size(),
                    static_cast<std::uint32_t>(file.Size() / static_cast<std::int64_t>(partSize) + 1)};
  const bool whole = file.Size() <= static_cast<std::int64_t>(partSize);
  std::array<std::vector<std::uint8_t>, 2> buffers{std::vector<std::uint8_t>(partSize),
                                                   std::vector<std::uint8_t>(partSize)};
  PartReady ready(co_await asio::this_coro::executor, 1);
  auto startRead = [&](std::size_t which) {
    asio::post(net::BlockingPool(), [&, which] {
      ready.try_send(boost::system::error_code{}, readPart(files, file, buffers[which], whole, response.Filename));
    });
  };
  startRead(0);
  for (std::uint32_t number = 1;; ++number) {
    auto [ec, read] = co_await ready.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!read.last) startRead(number % 2);
    proto::CarrierFileDownload part;
    part.PartNumber = number;
    part.LastMessage = read.last;
    if (!read.failure.empty()) {
      logging::Errorf("Failed to read file: %s", textfmt::Clip(read.failure));
      part.ErrorMsg = read.failure;
    } else {
      if (whole) logging::Infof("Bytes read: %d", read.data.size());
      part.Data.assign(read.data.begin(), read.data.end());
    }
    if (auto err = co_await sendPart(trans, header, part)) {
      // A connection that lost one part cannot take the next.
      logging::Errorf("Error sending file: %s", err);
      if (!read.last) co_await ready.async_receive(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (read.last) co_return;
  }
}

// Reads the download connection until its end; the server sends nothing else, but the
// keepalive hears its answers only while a read is in progress.
asio::awaitable<void> readUntilEnd(std::shared_ptr<wstransport::WsTransport> ws) {
  while (true) {
    auto reading = ws->ReadMessage();
    wstransport::Message message = co_await std::move(reading);
    if (message.err) co_return;
  }
}

}  // namespace

asio::awaitable<void> processCarrierFileDownloadResponse(std::shared_ptr<extender::Client> client,
                                                         std::shared_ptr<Notifier> files,
                                                         proto::CarrierFileDownloadResponse response) {
  logging::Debugf("processCarrierFileDownloadResponse filename %s", textfmt::Clip(response.Filename));
  logging::Debugf("Got file transfer id: %s", textfmt::Clip(response.DownloadID));
  std::string url = TransferURL(client->Params().BaseURL, "filedownload", response.ID, response.DownloadID);
  // Nothing but the connection's end comes from the server.
  auto opening = OpenTransferConnection(*client, response.ID, url, 64 * 1024);
  auto [trans, err] = co_await std::move(opening);
  if (err) {
    logging::Errorf("Failed to process Carrier download response: %s", textfmt::Clip(err.Message()));
    co_return;
  }
  logging::Debugf("Got transport!");
  asio::co_spawn(co_await asio::this_coro::executor, readUntilEnd(trans->Ws().shared_from_this()), asio::detached);
  const std::string& transferDir = client->DockerFileTransferDirectory;
  std::int64_t maxFileSize = client->Params().MaxFileSize;
  auto finding = net::OnBlockingPool([&] { return openNamedFile(transferDir, response.Filename, maxFileSize); });
  auto file = co_await std::move(finding);
  if (file) {
    co_await sendFile(*client, *files, *trans, *file, response);
    logging::Infof("Download %s finished.", textfmt::Clip(response.ID));
  }
  co_await trans->Close();
}

}  // namespace filetransfer
