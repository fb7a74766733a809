#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extender_protocol/messages.hpp"
#include "support/dev_server.hpp"
#include "support/kiosk_answerer.hpp"
#include "support/server_frames.hpp"

// The server's side of the relay protocol on the development server: registration on the
// control connection, dials, target registration on data connections and their data. Test
// threads call it synchronously; everything on the wire runs on the server's own thread.
namespace devserver {

using namespace std::chrono_literals;

// How control connections are answered from now on.
struct RegistrationPlan {
  bool success = true;
  std::string message{};
  std::vector<std::string> subnets{};
  std::uint32_t version = 1;
  // A request with a CSR is answered with a certificate signed by the development CA.
  bool signCsr = true;
  // Sent instead of the reply when set.
  std::optional<Frame> raw{};
  // False: once registered, nothing more is read from the control connection, as from a server
  // that has stopped taking anything; SendControl then blocks when the connection is full.
  bool readsControl = true;
};

// How data connections are answered from now on.
struct TargetRegistrationPlan {
  bool success = true;
  std::string message{};
  // Ends the connection at once instead of answering.
  bool drop = false;
  std::optional<Frame> raw{};
};

// One registered data connection.
class DataConnection {
 public:
  DataConnection(std::shared_ptr<Peer> peer, extender_protocol::TargetRegistrationRequest registration)
      : peer_(std::move(peer)), registration_(std::move(registration)) {}

  const extender_protocol::TargetRegistrationRequest& Registration() const { return registration_; }
  const Request& UpgradeRequest() const { return peer_->request(); }
  asio::any_io_executor Executor() { return peer_->Executor(); }

  bool Send(std::span<const std::uint8_t> data);
  bool SendText(std::string_view text);
  // The next binary message from the client; none once it has closed or after the time-out.
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds timeout = 10s);
  // True once the client has ended the connection (within the time-out).
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);
  // Ends the connection with a close frame of `code`.
  void Close(std::uint16_t code = 1000);
  // Closes the TCP connection at once, as a server that dies mid-transfer would.
  void Drop();
  // The connection's end as the server saw it, once closed.
  error_code End();

  // Called on the server thread. After `messages`, when given, nothing is read for a minute, as
  // a server that hangs: pings go unanswered and what the client writes backs up.
  asio::awaitable<void> ReadLoop(std::optional<int> messages = std::nullopt);

 private:
  std::shared_ptr<Peer> peer_;
  extender_protocol::TargetRegistrationRequest registration_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> messages_;
  bool closed_ = false;
  error_code end_;
  std::mutex writeM_;
};

class RelayServer {
 public:
  explicit RelayServer(Options options = {});
  ~RelayServer();

  // The service URL that clients are given; data connections go below it.
  std::string BaseUrl() const { return server_.Url(kBasePath); }
  std::string CaPem() const { return server_.CaPem(); }
  DevServer& Server() { return server_; }

  void SetRegistration(RegistrationPlan plan);
  void SetTargetRegistration(TargetRegistrationPlan plan);
  // File-transfer connections opened from now on hang after reading this many messages (see
  // DataConnection::ReadLoop); none: they read to the end.
  void SetFileTransferReads(std::optional<int> messages);

  // The registration of the current control connection, once one has registered.
  std::optional<extender_protocol::RegistrationRequest_v3> WaitRegistered(std::chrono::milliseconds timeout = 10s);
  // Sends MSG_DIAL and waits for the MSG_DIAL_REPLY with its ID.
  std::optional<extender_protocol::DialReply> Dial(const extender_protocol::DialRequest& request,
                                                   std::chrono::milliseconds timeout = 20s);
  std::optional<extender_protocol::DialReply> Dial(std::string id, std::string network, std::string address,
                                                   std::chrono::milliseconds timeout = 20s);
  // Sends MSG_CARRIER_DIAL and waits for the MSG_DIAL_REPLY or MSG_CARRIER_DIAL_REPLY with its ID.
  std::optional<CarrierDialAnswer> CarrierDial(const extender_protocol::CarrierDialRequest& request,
                                               std::chrono::milliseconds timeout = 20s);
  // The kiosk password requests of the control connections; they never show in ReadControl.
  KioskAnswerer& Kiosk() { return *kiosk_; }
  bool SendControl(std::uint8_t number, std::span<const std::uint8_t> payload);
  // The next control frame from the client other than dial replies that Dial consumed.
  std::optional<Frame> ReadControl(std::chrono::milliseconds timeout = 10s);
  // A dial reply with the ID, consumed from the control frames.
  std::optional<extender_protocol::DialReply> WaitDialReply(const std::string& id, std::chrono::milliseconds timeout = 20s);
  void CloseControl(std::uint16_t code);
  bool WaitControlClosed(std::chrono::milliseconds timeout = 10s);

  // The registered data connection of a dial, or the connection of a file transfer by its path
  // below the service URL ("fileupload/<id>/<upload id>", "filedownload/<id>/<download id>").
  std::shared_ptr<DataConnection> Data(const std::string& id, std::chrono::milliseconds timeout = 10s);
  // How many data connections have been opened (registered or not).
  int DataConnectionsOpened() const;

  static constexpr const char* kBasePath = "/extender-service";

 private:
  asio::awaitable<void> Serve(std::shared_ptr<Peer> peer);
  asio::awaitable<void> ServeControl(std::shared_ptr<Peer> peer);
  asio::awaitable<void> ServeData(std::shared_ptr<Peer> peer, std::string id);
  asio::awaitable<void> ServeFileTransfer(std::shared_ptr<Peer> peer, std::string path);
  // Takes the first control frame that `parse` turns into an answer; empty when none comes in
  // time or the control connection closes first.
  template <class Parse>
  auto TakeControlFrame(Parse parse, std::chrono::milliseconds timeout) -> decltype(parse(std::declval<const Frame&>()));

  mutable std::mutex m_;
  std::condition_variable cv_;
  RegistrationPlan registration_;
  TargetRegistrationPlan targetRegistration_;
  std::optional<int> fileTransferReads_;
  std::shared_ptr<Peer> control_;
  std::optional<extender_protocol::RegistrationRequest_v3> registered_;
  bool controlClosed_ = false;
  std::deque<Frame> controlFrames_;
  std::map<std::string, std::shared_ptr<DataConnection>> data_;
  int dataOpened_ = 0;
  std::mutex controlWriteM_;
  std::unique_ptr<KioskAnswerer> kiosk_;
  // Last, so that it is the first to go: its thread stops before the state it uses.
  DevServer server_;
};

// The path segment escaping undone ("%2F" gives "/").
std::string UnescapePath(std::string_view text);

}  // namespace devserver
