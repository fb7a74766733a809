/*
 * Serves one HTTP/2 connection by running a read coroutine that feeds received bytes into an
 * H2Session and a write coroutine that sends the session's outgoing frames to the TLS stream. The
 * two loops share the session and three flags. The read loop and finished handlers call Wake,
 * which sets woken_ and cancels the timer the write loop sleeps on, so that loop runs another
 * pass. The session hands each new stream to Dispatch, which runs the handler under the stream's
 * cancellation slot and submits its answer back on the connection's executor. Serve returns when
 * the write loop ends, after shutting the stream and finishing the session.
 */
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "httpserver/connection.hpp"
#include "httpserver/h2_session.hpp"
#include "httpserver/handler_call.hpp"

namespace httpserver {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// With as_tuple, a failed read, write or wait comes back as an error code that ends the loops
// instead of throwing out of the coroutine.
constexpr auto kAsTupleH2 = asio::as_tuple(asio::use_awaitable);
// Frames are gathered up to this much before a write.
constexpr std::size_t kWriteGather = 64 * 1024;

class Http2Connection : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  // stream_ is declared before session_, so it is already built when the cancel callback's capture
  // calls get_executor. The cancel callback holds only the executor, not the connection.
  Http2Connection(std::shared_ptr<net::TlsStream> stream, Handler handler, Limits limits, std::string remote,
                  std::shared_ptr<ByteBudget> budget)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        limits_(limits),
        session_(
            limits, std::move(remote), std::move(budget),
            [this](std::int32_t id, const std::shared_ptr<H2Stream>& s) { Dispatch(id, s); },
            [executor = stream_->get_executor()](const std::shared_ptr<H2Stream>& s) { Cancel(executor, s); }),
        wake_(stream_->get_executor()) {}

  asio::any_io_executor Executor() override { return stream_->get_executor(); }

  void BeginShutdown() override {
    // A session that never became valid, or a connection already finished, gets no GOAWAY. Wake
    // makes a sleeping write loop send it at once rather than at its next deadline.
    if (!session_.Valid() || finished_) return;
    session_.GoAway();
    Wake();
  }

  void Close() override {
    // finished_ is set before the session finishes, so that the read loop and any handler
    // completing later leave the session alone.
    finished_ = true;
    session_.Finish();
    stream_->Abort();
  }

  asio::awaitable<void> Serve() override {
    if (session_.Valid()) {
      // The read loop holds its own shared pointer, so the connection stays alive while a read is
      // pending even after Serve has returned. Serve awaits only the write loop.
      asio::co_spawn(stream_->get_executor(), ReadLoop(shared_from_this()), asio::detached);
      co_await WriteLoop();
    }
    // Also ends the read loop.
    stream_->Shutdown();
    finished_ = true;
    session_.Finish();
  }

 private:
  // Not from inside nghttp2's callbacks: the handler may finish at once.
  static void Cancel(const asio::any_io_executor& executor, const std::shared_ptr<H2Stream>& stream) {
    // The stream is captured by shared pointer, so its signal still exists when the posted
    // emission runs.
    asio::post(executor, [stream] { stream->cancel.emit(asio::cancellation_type::terminal); });
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Http2Connection> self) {
    std::array<std::uint8_t, 16384> buffer;
    while (true) {
      auto [ec, n] = co_await self->stream_->async_read_some(asio::buffer(buffer), kAsTupleH2);
      // Reading stops on a read error, after Close, or when Receive returns false.
      if (ec || self->finished_ || !self->session_.Receive(buffer.data(), n)) break;
      // Most reads bring requests, which the answers wake the write loop for; waking it
      // without frames to send costs a turn of the io threads.
      if (self->session_.WantWrite() || self->session_.TakeDeadlineMoved()) self->Wake();
    }
    // readDone_ makes the write loop stop once it has nothing left to send, and the wake makes
    // sure a sleeping write loop sees it.
    self->readDone_ = true;
    self->Wake();
  }

  asio::awaitable<void> WriteLoop() {
    std::string out;
    while (true) {
      // Expire and Replenish run before frames are gathered on each pass, so anything they queue
      // goes out in the same write.
      session_.Expire(Clock::now());
      session_.Replenish();
      out.clear();
      // Up to kWriteGather bytes of frames are joined into one write. A false return from Send
      // ends the loop, and with it Serve.
      if (!session_.Send(out, kWriteGather)) co_return;
      if (!out.empty()) {
        // The deadline bounds a client that stops reading. It is cleared afterwards so that it
        // cannot fire while the loop sleeps.
        stream_->SetWriteDeadline(Clock::now() + limits_.bodyTimeout);
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out), kAsTupleH2);
        stream_->SetWriteDeadline({});
        if (ec) co_return;
        // The loop goes round without sleeping, since more than 64 KiB may have been waiting.
        continue;
      }
      if (readDone_ || (!session_.WantRead() && !session_.WantWrite())) co_return;
      // A timer cancel when nothing waits is lost, so woken_ remembers a wake that came during a
      // write; the loop then goes round without sleeping.
      if (!woken_) {
        session_.TakeDeadlineMoved();
        auto until = session_.NextDeadline(Clock::now());
        session_.SetWaitingUntil(until);
        wake_.expires_at(until);
        // The wait ends at the session's next deadline or on Wake's cancel. Either way the next
        // pass runs Expire first.
        co_await wake_.async_wait(kAsTupleH2);
        session_.SetWaitingUntil(Clock::time_point::min());
        // Only a connection without open streams counts as idle; frames such as pings do not
        // make it busy again.
        if (!woken_ && session_.Idle(Clock::now())) session_.GoAway();
      }
      woken_ = false;
    }
  }

  void Wake() {
    // The flag is set before the cancel, so the write loop acts on the wake even if it was not
    // waiting at that moment.
    woken_ = true;
    wake_.cancel();
  }

  void Dispatch(std::int32_t id, const std::shared_ptr<H2Stream>& stream) {
    // done holds a shared pointer to the connection. It drops the answer if the client closed the
    // stream or the connection is finished. A handler exception becomes a plain 500, and nothing
    // about the exception is sent.
    auto done = [self = shared_from_this(), id, stream](std::exception_ptr failure, Response answer) {
      if (stream->closed || self->finished_) return;
      self->session_.Submit(id, *stream, failure ? PlainAnswer(500, "internal server error\n") : std::move(answer));
      self->Wake();
    };
    // The request is moved out of the stream. Binding done to the connection's executor runs it
    // alongside the two loops, and the slot lets Cancel stop the handler.
    asio::co_spawn(stream_->get_executor(), CallHandler(handler_, std::move(stream->request)),
                   asio::bind_cancellation_slot(stream->cancel.slot(),
                                                asio::bind_executor(stream_->get_executor(), std::move(done))));
  }

  std::shared_ptr<net::TlsStream> stream_;
  Handler handler_;
  const Limits limits_;
  H2Session session_;
  asio::steady_timer wake_;
  // This is set when a wake is waiting for the write loop and cleared after each pass.
  bool woken_ = false;
  bool readDone_ = false;
  // This is set by Close and at the end of Serve, and is checked by the read loop and by each
  // handler completion.
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<Connection> NewHttp2Connection(std::shared_ptr<net::TlsStream> stream, Handler handler, Limits limits,
                                               std::string remote, std::shared_ptr<ByteBudget> budget) {
  return std::make_shared<Http2Connection>(std::move(stream), std::move(handler), limits, std::move(remote),
                                           std::move(budget));
}

}  // namespace httpserver
