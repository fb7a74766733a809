#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tlsbase/openssl_ptr.hpp"

// TLS straight on a non-blocking socket. OpenSSL reads the descriptor itself; what it writes is
// collected and sent with as few calls as the socket allows (one per write of up to 64 KiB, not
// one per 16 KiB record). A connection holds buffers only while bytes are in flight, and
// OpenSSL's record buffers are released while it is idle. Every call runs on the socket's
// executor, which must be a strand.
namespace net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

using tlsbase::SslPtr;

class TlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using clock = std::chrono::steady_clock;

  // `ssl` is set up for its role (connect or accept state) and gets the socket's descriptor.
  TlsStream(asio::ip::tcp::socket socket, SslPtr ssl);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  SSL* native_handle() { return ssl_.get(); }
  asio::ip::tcp::socket& socket() { return socket_; }

  asio::awaitable<error_code> Handshake();

  // A deadline that passes while an operation of its direction is pending, or before one
  // starts, ends the connection; the operation fails with timed_out. The zero time clears it.
  void SetReadDeadline(clock::time_point t);
  void SetWriteDeadline(clock::time_point t);

  // Sends close_notify when the session is still sound, then closes the socket.
  void Shutdown();
  // Closes the socket. Pending and later operations fail; safe to repeat.
  void Abort();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
  }

  // Takes up to kWriteChunk bytes and completes once they are on the socket.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, socket_);
  }

  // Encrypts `data` into the bytes waiting to go out, as whole records, and sends nothing yet.
  // What is sealed in one turn of the strand reaches the peer uninterrupted, whatever other
  // writes start meanwhile, so a caller can build one message from several pieces.
  error_code Seal(asio::const_buffer data);
  // Completes once everything sealed so far is on the socket.
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        WriteOp<asio::const_buffer>{*this, asio::const_buffer()}, token, socket_);
  }

  static constexpr std::size_t kWriteChunk = 65536 + 1024;

 private:
  enum class Step { Done, WaitRead, WaitWrite };
  struct Attempt {
    Step step = Step::Done;
    error_code ec;
    std::size_t n = 0;
  };
  // Shared with its timer's handler, which may still be queued when the stream is gone; it
  // touches the stream only while an operation is pending, and none is when it is destroyed.
  struct Deadline {
    Deadline(TlsStream* owner, const executor_type& ex) : owner(owner), timer(ex) {}
    TlsStream* owner;
    asio::steady_timer timer;
    clock::time_point at{};
    clock::time_point waitingFor{};  // the time the timer waits for, when it waits
    int pending = 0;                 // operations of this direction in progress
  };
  using DeadlinePtr = std::shared_ptr<Deadline>;

  // One non-blocking OpenSSL call and what to do next.
  Attempt Read(asio::mutable_buffer buffer);
  // Reads, then goes on while OpenSSL holds more of what it has taken from the socket, so a
  // message of several records is one operation rather than one per record.
  Attempt ReadAll(asio::mutable_buffer buffer);
  // Sends what is sealed, up to `mark` at least.
  Attempt Flush(std::uint64_t mark);
  // Sends what it can without waiting; a write in progress or the next one sends the rest.
  void FlushQuietly();
  template <class Buffers>
  error_code SealBuffers(const Buffers& buffers, std::size_t& taken);
  Attempt Interpret(int result, std::size_t n);
  static int CollectWrite(BIO* bio, const char* data, int size);
  static BIO* NewCollectBio(TlsStream* stream);
  // Whether a read can make progress without waiting: OpenSSL holds bytes, or the socket does.
  bool Readable();
  void ReleaseBuffers();
  error_code Failure(const error_code& waitError) const;
  void TimeOut();
  error_code Start(DeadlinePtr& d);
  void Arm(DeadlinePtr& d, clock::time_point t);
  static void Wait(const DeadlinePtr& d, clock::time_point t);
  void CancelDeadlines();
  static void Finish(DeadlinePtr& d) {
    if (d && d->pending > 0) --d->pending;
  }

  // An operation that finishes inside its initiating call completes through a post: a caller
  // that starts the next operation from its handler would otherwise nest one call deeper with
  // every read or write that finds its data ready, and run off the end of the thread's stack.
  template <class Self>
  void Proceed(Self& self, DeadlinePtr& d, const Attempt& a, bool waited) {
    if (a.step == Step::Done) {
      Finish(d);
      if (waited) return self.complete(a.ec, a.n);
      return asio::post(socket_.get_executor(), asio::append(std::move(self), a.ec, a.n));
    }
    auto wait = a.step == Step::WaitRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    socket_.async_wait(wait, std::move(self));
  }

  template <class Buffers>
  struct ReadOp {
    TlsStream& s;
    Buffers buffers;
    bool started = false;

    // The posted result of an operation that finished inside its initiating call.
    template <class Self>
    void operator()(Self& self, error_code ec, std::size_t n) {
      self.complete(ec, n);
    }

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      bool woken = started;
      if (!started) {
        started = true;
        ec = s.Start(s.readDeadline_);
      } else if (ec || s.aborted_) {
        // A wait that completed before Abort() resumes after it; the descriptor number it
        // waited on may belong to another connection by now.
        ec = s.Failure(ec);
      }
      if (!ec) ec = std::exchange(s.readFailure_, {});
      if (ec) return s.Proceed(self, s.readDeadline_, Attempt{Step::Done, ec, 0}, woken);
      asio::mutable_buffer first;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        if (asio::mutable_buffer b(*it); b.size() > 0) {
          first = b;
          break;
        }
      }
      if (first.size() == 0) return s.Proceed(self, s.readDeadline_, Attempt{}, woken);
      // A connection with nothing to read waits for bytes without OpenSSL's 17 KiB record
      // buffers, which it would otherwise keep while idle.
      if (!woken && !s.Readable()) {
        s.ReleaseBuffers();
        return s.Proceed(self, s.readDeadline_, Attempt{Step::WaitRead, {}, 0}, woken);
      }
      s.Proceed(self, s.readDeadline_, s.ReadAll(first), woken);
    }
  };

  template <class Buffers>
  struct WriteOp {
    TlsStream& s;
    Buffers buffers;
    bool started = false;
    std::size_t taken = 0;
    std::uint64_t mark = 0;

    // The posted result of an operation that finished inside its initiating call.
    template <class Self>
    void operator()(Self& self, error_code ec, std::size_t n) {
      self.complete(ec, n);
    }

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      bool woken = started;
      if (!started) {
        started = true;
        ec = s.Start(s.writeDeadline_);
        if (!ec) ec = s.SealBuffers(buffers, taken);
        mark = s.sealed_;
      } else if (ec || s.aborted_) {
        ec = s.Failure(ec);
      }
      if (ec) return s.Proceed(self, s.writeDeadline_, Attempt{Step::Done, ec, 0}, woken);
      Attempt a = s.Flush(mark);
      if (a.step == Step::Done && !a.ec) a.n = taken;
      s.Proceed(self, s.writeDeadline_, a, woken);
    }
  };

  static constexpr std::size_t kGather = 16384;
  static thread_local std::array<unsigned char, kGather> gather_;

  asio::ip::tcp::socket socket_;
  // Sealed records not yet sent: out_[outSent_..] holds the bytes from flushed_ to sealed_.
  // Before ssl_, whose write side collects into it, so that it goes after ssl_.
  std::vector<unsigned char> out_;
  std::size_t outSent_ = 0;
  std::uint64_t sealed_ = 0;
  std::uint64_t flushed_ = 0;
  SslPtr ssl_;
  DeadlinePtr readDeadline_;
  DeadlinePtr writeDeadline_;
  // The end or failure that a read met after it had bytes to return: the next read reports it
  // without waiting on the socket, where a peer's close_notify may be all there was.
  error_code readFailure_;
  bool aborted_ = false;
  bool timedOut_ = false;
  bool broken_ = false;  // a fatal TLS error: no close_notify may follow
};

// Pieces shorter than a record are gathered, so a frame header and the start of its payload
// go into one record rather than two.
template <class Buffers>
error_code TlsStream::SealBuffers(const Buffers& buffers, std::size_t& taken) {
  std::size_t gathered = 0;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::const_buffer b = asio::buffer(asio::const_buffer(*it), kWriteChunk - taken - gathered);
    while (b.size() > 0) {
      if (gathered == 0 && b.size() >= kGather) {
        if (auto ec = Seal(b)) return ec;
        taken += b.size();
        break;
      }
      std::size_t n = asio::buffer_copy(asio::buffer(gather_.data() + gathered, kGather - gathered), b);
      gathered += n;
      b += n;
      if (gathered == kGather) {
        if (auto ec = Seal(asio::buffer(gather_.data(), gathered))) return ec;
        taken += gathered;
        gathered = 0;
      }
    }
  }
  if (gathered > 0) {
    if (auto ec = Seal(asio::buffer(gather_.data(), gathered))) return ec;
    taken += gathered;
  }
  return {};
}

// The stream's teardown at the end of a WebSocket closing handshake.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.Shutdown();
  asio::post(stream.get_executor(), asio::append(std::forward<Handler>(handler), error_code()));
}

// What a WebSocket stream's own time-out closes.
inline void beast_close_socket(TlsStream& stream) { stream.Abort(); }

}  // namespace net
