#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "net/ws_stream.hpp"
#include "wstransport/async_lock.hpp"
#include "wstransport/close_error.hpp"

// A WebSocket connection with whole-message reads and writes, serialised per direction, an
// optional keepalive and a close that never waits for the peer for long. Everything that
// touches the connection runs on its strand; callers may be on any executor.
//
// From the first ReadMessage on, the connection reads one message ahead, so a read is pending
// while the caller is busy with the message before: pings are answered and pongs seen meanwhile.
// At most one whole message waits for the caller; the connection reads no further until it is
// taken.
namespace wstransport {

enum class MessageType : int { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct Message {
  MessageType type{};
  std::vector<std::uint8_t> data;
  errors::Error err;
};

struct KeepAlive;

class WsTransport : public std::enable_shared_from_this<WsTransport> {
 public:
  using clock = std::chrono::steady_clock;
  // Larger messages fail the connection with close code 1009.
  static constexpr std::size_t kMaxMessageBytes = 64 << 20;

  // Takes a freshly opened connection; its executor is the transport's strand.
  static std::shared_ptr<WsTransport> NewWsTransport(std::unique_ptr<net::WsStream> ws);
  ~WsTransport();

  // Binary, Text, Ping or Pong; the whole message goes out before any other write starts.
  // A message that the peer does not take within the keepalive's timeout, or without a
  // keepalive within the write timeout (SetWriteTimeout), fails with "i/o timeout" and ends the
  // connection.
  boost::asio::awaitable<errors::Error> WriteMessage(MessageType type, std::span<const std::uint8_t> data);
  // The same without a copy: the payload is masked where it lies, and the kMaxFrameHeader bytes
  // before it, which must be the caller's too, take the frame header. Both are spoilt after.
  boost::asio::awaitable<errors::Error> WriteMessageInPlace(MessageType type, std::span<std::uint8_t> payload);
  // One whole message. A peer close with code 1000 reads as errors::Eof(); any other close
  // as CloseError. Pings are answered with their data while a read is in progress.
  boost::asio::awaitable<Message> ReadMessage();

  // Lowers the largest message that a read takes (kMaxMessageBytes); call before the first read.
  void SetReadMessageMax(std::size_t bytes);

  // Replaces the running keepalive; zero stops it and starts none.
  void SetKeepalive(clock::duration interval);
  // The time limit of each write while no keepalive runs (a keepalive's timeout applies while
  // one does); zero, the default, sets none. A write that the peer takes nothing of for that
  // long fails with "i/o timeout" and ends the connection.
  void SetWriteTimeout(clock::duration limit);
  // Sends a close frame, waits up to one second for the peer's close, then closes the socket.
  // Safe to repeat and to call alongside reads and writes; later calls return an error.
  boost::asio::awaitable<errors::Error> Close();

  void SetReadDeadline(clock::time_point t);
  void SetWriteDeadline(clock::time_point t);
  void SetDeadline(clock::time_point t);
  const std::string& RemoteAddr() const { return remoteAddr_; }
  const std::string& LocalAddr() const { return localAddr_; }

 private:
  explicit WsTransport(std::unique_ptr<net::WsStream> ws);

  using Inbox = boost::asio::experimental::channel<void(boost::system::error_code, Message)>;

  // Reads message after message and hands each to ReadMessage. Holds the transport only while
  // it reads, so a transport dropped by its users goes, and takes the waiting message with it.
  static boost::asio::awaitable<void> ReadAhead(std::weak_ptr<WsTransport> weak, std::shared_ptr<Inbox> inbox);
  boost::asio::awaitable<errors::Error> WriteOnStrand(MessageType type, std::span<const std::uint8_t> data,
                                                      bool inPlace);
  // One data frame, sealed whole before anything else can be written.
  boost::system::error_code SealDataFrame(MessageType type, std::span<const std::uint8_t> data, bool inPlace);
  boost::asio::awaitable<Message> ReceiveOnStrand();
  boost::asio::awaitable<Message> ReadOnStrand();
  boost::asio::awaitable<errors::Error> CloseOnStrand();
  errors::Error ReadError(const boost::system::error_code& ec);
  void StopKeepalive();
  // The peer has shown that it is there.
  void Heard();
  // A whole message waits for ReadMessage, and nothing is read meanwhile.
  void SetHandingOver(bool on);

  boost::asio::any_io_executor strand_;
  std::unique_ptr<net::WsStream> ws_;
  std::shared_ptr<Inbox> inbox_;
  bool readingAhead_ = false;
  bool handingOver_ = false;
  AsyncLock writeLock_;
  std::shared_ptr<KeepAlive> ka_;
  clock::duration writeTimeout_{};
  std::string remoteAddr_;
  std::string localAddr_;
  bool closing_ = false;
  bool closeSent_ = false;
  bool peerClosed_ = false;  // the closing handshake completed
  bool socketClosed_ = false;
};

}  // namespace wstransport
