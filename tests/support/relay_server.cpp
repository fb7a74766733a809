/*
 * Answers the relay protocol on a DevServer, whose script runs Serve for each upgraded connection
 * on the server's thread. Serve routes by path to the control, data or file-transfer handler. Each
 * handler copies the current plan when its connection starts, so a changed plan only affects later
 * connections. The handlers publish what arrives into members guarded by m_ (control_,
 * registered_, controlFrames_, data_) and notify cv_. Test-thread methods wait on cv_ with
 * time-outs and write through OnServer. Kiosk requests are taken by the KioskAnswerer before they
 * can reach controlFrames_.
 */
#include "support/relay_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"

namespace devserver {
namespace {

namespace proto = extender_protocol;

// -1 marks a character that is not a hex digit.
int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// A malformed or truncated escape is kept as literal text, for example "%G1" or a trailing "%2".
std::string UnescapePath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && FromHex(text[i + 1]) >= 0 && FromHex(text[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool DataConnection::Send(std::span<const std::uint8_t> data) {
  // writeM_ keeps concurrent test threads from interleaving writes on one peer. The result is true
  // when OnServer's result tests false, meaning no error.
  std::lock_guard lock(writeM_);
  return !OnServer(*peer_, peer_->WriteBinary(data));
}

bool DataConnection::SendText(std::string_view text) {
  std::lock_guard lock(writeM_);
  return !OnServer(*peer_, peer_->WriteText(text));
}

std::optional<std::vector<std::uint8_t>> DataConnection::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // Messages queued before the close are still handed out. Only an empty queue gives none.
  cv_.wait_for(lock, timeout, [&] { return !messages_.empty() || closed_; });
  if (messages_.empty()) return std::nullopt;
  auto message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

bool DataConnection::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void DataConnection::Close(std::uint16_t code) {
  std::lock_guard lock(writeM_);
  OnServer(*peer_, peer_->Close(code));
}

void DataConnection::Drop() {
  // The captured shared_ptr keeps the peer alive until the posted drop runs. The caller does not
  // wait for it.
  asio::post(peer_->Executor(), [peer = peer_] { peer->Drop(); });
}

error_code DataConnection::End() {
  std::lock_guard lock(m_);
  return end_;
}

asio::awaitable<void> DataConnection::ReadLoop(std::optional<int> messages) {
  for (int n = 0;; ++n) {
    // The pause happens once, after exactly `messages` reads. With 2, two messages are read, then
    // nothing for 60 s, then reading resumes.
    if (messages && n == *messages) co_await peer_->Sleep(60s);
    auto received = co_await peer_->Read();
    std::lock_guard lock(m_);
    if (received.ec) {
      closed_ = true;
      end_ = received.ec;
      cv_.notify_all();
      // The connection object stays for the test to look at; its descriptor goes now.
      peer_->Drop();
      co_return;
    }
    messages_.push_back(std::move(received.data));
    cv_.notify_all();
  }
}

RelayServer::RelayServer(Options options) : server_(std::move(options)) {
  // Kiosk answers go out over the current control connection through SendControl.
  kiosk_ = std::make_unique<KioskAnswerer>(
      [this](std::uint8_t number, const std::vector<std::uint8_t>& payload) { return SendControl(number, payload); });
  server_.SetScript([this](std::shared_ptr<Peer> peer) { return Serve(std::move(peer)); });
}

RelayServer::~RelayServer() {
  // Stops the kiosk first, so it no longer calls SendControl.
  kiosk_->Stop();
  // Connections are dropped on the server's thread while its io_context still exists; the
  // server itself goes next, before the state that its coroutines use.
  std::shared_ptr<Peer> control;
  std::map<std::string, std::shared_ptr<DataConnection>> data;
  {
    std::lock_guard lock(m_);
    control = std::move(control_);
    data = std::move(data_);
  }
  asio::any_io_executor ex;
  if (control) ex = control->Executor();
  if (!ex && !data.empty()) ex = data.begin()->second->Executor();
  // When no connection was ever kept, there is nothing to release on the server thread.
  if (!ex) return;
  // get() blocks until the server thread has dropped these last references.
  asio::post(ex, asio::use_future([control = std::move(control), data = std::move(data)]() mutable {
    control.reset();
    data.clear();
  })).get();
}

void RelayServer::SetRegistration(RegistrationPlan plan) {
  std::lock_guard lock(m_);
  registration_ = std::move(plan);
}

void RelayServer::SetTargetRegistration(TargetRegistrationPlan plan) {
  std::lock_guard lock(m_);
  targetRegistration_ = std::move(plan);
}

void RelayServer::SetFileTransferReads(std::optional<int> messages) {
  std::lock_guard lock(m_);
  fileTransferReads_ = messages;
}

// "/extender-service" is the control connection. "/extender-service/fileupload/a/b" is a file
// transfer keyed "fileupload/a/b". "/extender-service/x%2Fy" is a data connection keyed "x/y".
asio::awaitable<void> RelayServer::Serve(std::shared_ptr<Peer> peer) {
  std::string path = peer->request().path;
  std::string prefix = std::string(kBasePath) + "/";
  if (path == kBasePath) {
    co_await ServeControl(std::move(peer));
  } else if (path.starts_with(prefix + "fileupload/") || path.starts_with(prefix + "filedownload/")) {
    co_await ServeFileTransfer(std::move(peer), UnescapePath(path.substr(prefix.size())));
  } else if (path.starts_with(prefix)) {
    std::string id = UnescapePath(path.substr(prefix.size()));
    co_await ServeData(std::move(peer), std::move(id));
  } else {
    // Any other path is read until it ends, so it stays open but unused.
    while (!(co_await peer->Read()).ec) {
    }
  }
}

asio::awaitable<void> RelayServer::ServeControl(std::shared_ptr<Peer> peer) {
  auto first = co_await peer->Read();
  if (first.ec) co_return;
  auto frame = ParseFrame(first.data);
  proto::RegistrationRequest_v3 request;
  // The first message must be a MSG_REGISTER whose payload unmarshals, or the handler ends without
  // a reply.
  if (!frame || frame->number != proto::MSG_REGISTER || secsh::Unmarshal(frame->payload, request)) co_return;
  RegistrationPlan plan;
  {
    std::lock_guard lock(m_);
    plan = registration_;
  }
  // Only a successful, non-raw reply with DialVersion makes this the control connection. Every
  // other case is answered and then left.
  bool registers = !plan.raw && plan.success && plan.version == proto::DialVersion;
  if (registers) {
    // The earlier control connection is done with; this one counts once its reply is out, as
    // tests may write to it from then on.
    std::lock_guard lock(m_);
    control_ = nullptr;
    registered_.reset();
  }
  if (plan.raw) {
    co_await peer->WriteControl(plan.raw->number, plan.raw->payload);
  } else {
    proto::RegistrationReply reply{plan.version, plan.success, plan.message, plan.subnets, "", ""};
    // Cert and CA stay empty unless the request carried a CSR and the plan signs it.
    if (!request.CSR.empty() && plan.signCsr) {
      reply.Cert = DevCa().SignCSR(request.CSR);
      reply.CA = DevCa().PEM();
    }
    auto payload = Encode(reply);
    co_await peer->WriteControl(proto::MSG_REGISTER_REPLY, payload);
  }
  if (!registers) {
    // Waits for the client's next message or its close before ending the handler.
    co_await peer->Read();
    co_return;
  }
  {
    std::lock_guard lock(m_);
    control_ = peer;
    // A new registration starts with a fresh closed flag and an empty frame queue.
    registered_ = request;
    controlClosed_ = false;
    controlFrames_.clear();
    cv_.notify_all();
  }
  if (!plan.readsControl) {
    // Keeps the connection open without reading, so the client's writes back up.
    co_await peer->Sleep(std::chrono::hours(1));
    co_return;
  }
  while (true) {
    auto received = co_await peer->Read();
    std::lock_guard lock(m_);
    if (received.ec) {
      // Only the current control connection's end counts, so a replaced one closing later does not
      // set controlClosed_.
      if (control_ == peer) controlClosed_ = true;
      cv_.notify_all();
      co_return;
    }
    if (control_ != peer) continue;
    // Frames the kiosk takes, and frames that do not parse, are not queued.
    if (auto f = ParseFrame(received.data); f && !kiosk_->Take(*f)) controlFrames_.push_back(std::move(*f));
    cv_.notify_all();
  }
}

asio::awaitable<void> RelayServer::ServeData(std::shared_ptr<Peer> peer, std::string id) {
  TargetRegistrationPlan plan;
  {
    std::lock_guard lock(m_);
    // Counted before any check, so dropped and refused connections count too.
    ++dataOpened_;
    plan = targetRegistration_;
  }
  // Returning at once ends the handler without reading or replying.
  if (plan.drop) co_return;
  auto first = co_await peer->Read();
  if (first.ec) co_return;
  auto frame = ParseFrame(first.data);
  proto::TargetRegistrationRequest request;
  if (!frame || frame->number != proto::MSG_TARGET_REGISTER || secsh::Unmarshal(frame->payload, request)) co_return;
  if (plan.raw) {
    co_await peer->WriteControl(plan.raw->number, plan.raw->payload);
    co_await peer->Read();
    co_return;
  }
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries wrongly.
  proto::TargetRegistrationReply reply{proto::DialVersion, plan.success, plan.message};
  auto payload = Encode(reply);
  co_await peer->WriteControl(proto::MSG_TARGET_REGISTER_REPLY, payload);
  if (!plan.success) {
    co_await peer->Read();
    co_return;
  }
  auto data = std::make_shared<DataConnection>(peer, request);
  {
    std::lock_guard lock(m_);
    // A later connection with the same id replaces the earlier entry.
    data_[id] = data;
    cv_.notify_all();
  }
  co_await data->ReadLoop();
}

asio::awaitable<void> RelayServer::ServeFileTransfer(std::shared_ptr<Peer> peer, std::string path) {
  // File transfers skip target registration and carry an empty request.
  auto transfer = std::make_shared<DataConnection>(peer, proto::TargetRegistrationRequest{});
  std::optional<int> reads;
  {
    std::lock_guard lock(m_);
    data_[path] = transfer;
    reads = fileTransferReads_;
    cv_.notify_all();
  }
  co_await transfer->ReadLoop(reads);
}

std::optional<proto::RegistrationRequest_v3> RelayServer::WaitRegistered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [&] { return registered_.has_value() && control_; });
  // On time-out this still returns whatever registered_ holds.
  return registered_;
}

bool RelayServer::SendControl(std::uint8_t number, std::span<const std::uint8_t> payload) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(m_);
    // m_ is released before the write, so a write that blocks (readsControl false) does not stop
    // the handlers from taking m_. controlWriteM_ orders concurrent writers instead.
    peer = control_;
  }
  if (!peer) return false;
  std::lock_guard lock(controlWriteM_);
  return !OnServer(*peer, peer->WriteControl(number, payload));
}

std::optional<Frame> RelayServer::ReadControl(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [&] { return !controlFrames_.empty() || controlClosed_; });
  if (controlFrames_.empty()) return std::nullopt;
  Frame frame = std::move(controlFrames_.front());
  controlFrames_.pop_front();
  return frame;
}

template <class Parse>
auto RelayServer::TakeControlFrame(Parse parse, std::chrono::milliseconds timeout)
    -> decltype(parse(std::declval<const Frame&>())) {
  decltype(parse(std::declval<const Frame&>())) found;
  // Runs as the wait predicate, under m_. It removes only the first frame that `parse` accepts and
  // leaves the others in order for ReadControl. A closed control connection ends the wait with
  // `found` empty.
  auto match = [&] {
    for (auto it = controlFrames_.begin(); it != controlFrames_.end(); ++it) {
      found = parse(*it);
      if (!found) continue;
      controlFrames_.erase(it);
      return true;
    }
    return controlClosed_;
  };
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, match);
  return found;
}

std::optional<proto::DialReply> RelayServer::WaitDialReply(const std::string& id, std::chrono::milliseconds timeout) {
  auto reply = [&id](const Frame& frame) -> std::optional<proto::DialReply> {
    proto::DialReply reply;
    // Frames of another kind, with a bad payload or with another ID stay queued.
    if (frame.number != proto::MSG_DIAL_REPLY || secsh::Unmarshal(frame.payload, reply) || reply.ID != id) return {};
    return reply;
  };
  return TakeControlFrame(reply, timeout);
}

std::optional<proto::DialReply> RelayServer::Dial(const proto::DialRequest& request, std::chrono::milliseconds timeout) {
  // None at once when no control connection is registered.
  if (!SendControl(proto::MSG_DIAL, Encode(request))) return std::nullopt;
  return WaitDialReply(request.ID, timeout);
}

std::optional<proto::DialReply> RelayServer::Dial(std::string id, std::string network, std::string address,
                                                  std::chrono::milliseconds timeout) {
  return Dial(proto::DialRequest{proto::DialVersion, std::move(id), std::move(network), std::move(address)}, timeout);
}

std::optional<CarrierDialAnswer> RelayServer::CarrierDial(const proto::CarrierDialRequest& request,
                                                          std::chrono::milliseconds timeout) {
  if (!SendControl(proto::MSG_CARRIER_DIAL, Encode(request))) return std::nullopt;
  auto answer = [&request](const Frame& frame) {
    auto parsed = ParseDialAnswer(frame);
    // A parsed answer with another ID is treated as no match.
    return parsed && parsed->ID == request.ID ? parsed : std::nullopt;
  };
  return TakeControlFrame(answer, timeout);
}

void RelayServer::CloseControl(std::uint16_t code) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(m_);
    peer = control_;
  }
  // Does nothing when there is no control connection.
  if (!peer) return;
  std::lock_guard lock(controlWriteM_);
  OnServer(*peer, peer->Close(code));
}

bool RelayServer::WaitControlClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return controlClosed_; });
}

std::shared_ptr<DataConnection> RelayServer::Data(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // nullptr when nothing registered under `id` within the time-out.
  cv_.wait_for(lock, timeout, [&] { return data_.count(id) > 0; });
  auto it = data_.find(id);
  return it == data_.end() ? nullptr : it->second;
}

int RelayServer::DataConnectionsOpened() const {
  std::lock_guard lock(m_);
  return dataOpened_;
}

}  // namespace devserver
