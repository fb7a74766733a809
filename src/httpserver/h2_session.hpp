#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "httpserver/byte_budget.hpp"
#include "httpserver/request.hpp"

namespace httpserver {

struct H2Stream {
  // The request's head and body come in, the handler runs, the answer goes out. All but the
  // handler have a deadline.
  enum class Phase { Head, Body, Handling, Writing } phase = Phase::Head;
  std::chrono::steady_clock::time_point deadline;
  Request request;
  std::size_t headerBytes = 0;
  // Charged to the connection's and the server's budgets until the stream closes.
  std::size_t held = 0;
  // Body bytes received whose window the client has not got back.
  std::size_t owed = 0;
  // A status answered without the handler: the request is not taken.
  unsigned refusal = 0;
  bool head = false;
  bool reset = false;
  // Closed, or its connection gone: no answer is submitted.
  bool closed = false;
  boost::asio::cancellation_signal cancel;
  std::string body;  // of the answer
  std::size_t sent = 0;
};

// The HTTP/2 protocol of one server connection without its I/O: bytes in, whole requests out to
// `dispatch`, answers in, bytes out. Every call on the connection's strand.
class H2Session {
 public:
  using Clock = std::chrono::steady_clock;
  // A request is whole; the answer comes through Submit.
  using Dispatch = std::function<void(std::int32_t id, const std::shared_ptr<H2Stream>& stream)>;
  // A stream whose request was dispatched closed before its answer was submitted.
  using Abandon = std::function<void(const std::shared_ptr<H2Stream>& stream)>;

  H2Session(Limits limits, std::string remote, std::shared_ptr<ByteBudget> budget, Dispatch dispatch,
            Abandon abandon);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  bool Valid() const { return session_ != nullptr; }
  // False when the bytes break the protocol: the connection ends.
  bool Receive(const std::uint8_t* data, std::size_t size);
  // Appends frames to send, up to about `most` bytes; false on a fatal error.
  bool Send(std::string& out, std::size_t most);
  bool WantRead() const;
  bool WantWrite() const;

  void Submit(std::int32_t id, H2Stream& stream, Response answer);
  // Takes no new streams; once the open ones are done, the session wants nothing more.
  void GoAway();
  // Resets the streams whose deadline has passed.
  void Expire(Clock::time_point now);
  // When Expire has something to do next, or the connection is idle, or the budget may have room.
  Clock::time_point NextDeadline(Clock::time_point now) const;
  bool Idle(Clock::time_point now) const;
  // Gives clients back window for what they sent, as the budgets allow.
  void Replenish();
  // Whether a deadline earlier than any that NextDeadline gave came up since the last call.
  bool TakeDeadlineMoved();
  void SetWaitingUntil(Clock::time_point t) { waitingUntil_ = t; }
  // Abandons every dispatched stream and lets go of what all of them hold.
  void Finish();

 private:
  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user);
  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t length, void* user);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user);
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*);

  // A deadline at `t` came up: the waiting write loop must look again if it waits for longer.
  void MoveDeadline(Clock::time_point t);
  void SetPhase(H2Stream& stream, H2Stream::Phase phase, std::chrono::milliseconds limit);
  bool TryHold(H2Stream& stream, std::size_t n);
  void Hold(H2Stream& stream, std::size_t n);
  void Release(H2Stream& stream);

  const Limits limits_;
  const std::string remote_;
  const std::shared_ptr<ByteBudget> budget_;
  const Dispatch dispatch_;
  const Abandon abandon_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Bytes of this connection's streams held against the budgets.
  std::size_t held_ = 0;
  // Body bytes received and not yet given back as window; those of closed streams apart.
  std::size_t owed_ = 0;
  std::size_t owedClosed_ = 0;
  Clock::time_point waitingUntil_ = Clock::time_point::min();
  bool deadlineMoved_ = false;
  Clock::time_point idleSince_ = Clock::now();
};

}  // namespace httpserver
