#include "net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <tuple>

#include "net/free_list.hpp"

namespace net {
namespace {

// What OpenSSL reads comes straight from the socket; what it writes is collected by the stream.
int Descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(Descriptor(bio), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* NewBioMethod(const char* name) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_ctrl(m, BioCtrl);
  BIO_meth_set_create(m, BioCreate);
  return m;
}

BIO* NewSocketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = NewBioMethod("socket read");
    BIO_meth_set_read(m, SocketRead);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

constexpr std::size_t kReadAhead = 4 * (16384 + 256);

// Room for one write's records: a 64 KiB message with its frame header, in five records.
constexpr std::size_t kOutReserve = TlsStream::kWriteChunk + 1024;

// Outgoing buffers between writes; a larger one, grown by a bigger write, is not kept.
struct OutBuffers;
using OutBufferList = FreeList<OutBuffers, std::vector<unsigned char>, 32>;

}  // namespace

thread_local std::array<unsigned char, TlsStream::kGather> TlsStream::gather_;

int TlsStream::CollectWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* s = static_cast<TlsStream*>(BIO_get_data(bio));
  if (s->out_.capacity() == 0) {
    if (auto kept = OutBufferList::Take()) s->out_ = std::move(*kept);
    s->out_.reserve(kOutReserve);
  }
  // As bytes of the vector's own type: from a char range the insert copies byte by byte.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  s->out_.insert(s->out_.end(), bytes, bytes + size);
  s->sealed_ += static_cast<std::uint64_t>(size);
  return size;
}

BIO* TlsStream::NewCollectBio(TlsStream* stream) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = NewBioMethod("collect");
    BIO_meth_set_write(m, CollectWrite);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, stream);
  return bio;
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  SSL_set_bio(ssl_.get(), NewSocketBio(socket_.native_handle()), NewCollectBio(this));
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive takes up to four full records instead of two receives per record (its header,
  // then its body); the buffer goes while the connection is idle, like the others.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_default_read_buffer_len(ssl_.get(), kReadAhead);
}

TlsStream::~TlsStream() { CancelDeadlines(); }

// A deadline timer's pending wait holds its Deadline; cancelling lets that go now.
void TlsStream::CancelDeadlines() {
  for (auto* d : {&readDeadline_, &writeDeadline_}) {
    if (!*d) continue;
    (*d)->at = {};
    (*d)->waitingFor = {};
    (*d)->timer.cancel();
  }
}

asio::awaitable<error_code> TlsStream::Handshake() {
  while (true) {
    if (aborted_) co_return Failure(asio::error::operation_aborted);
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_.get());
    Attempt a = Interpret(result, 0);
    // What the handshake wrote goes out before it waits for the peer's answer; an alert that
    // ends it goes out if the socket takes it.
    error_code ec;
    if (a.step == Step::Done && a.ec) {
      FlushQuietly();
      co_return a.ec;
    }
    if (flushed_ < sealed_) {
      std::tie(ec, std::ignore) = co_await async_flush(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
    if (a.step == Step::Done) co_return a.ec;
    auto wait = a.step == Step::WaitRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    co_await socket_.async_wait(wait, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Failure(ec);
  }
}

TlsStream::Attempt TlsStream::Read(asio::mutable_buffer buffer) {
  ERR_clear_error();
  std::size_t n = 0;
  int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
  Attempt a = Interpret(result, n);
  // A read may answer the peer (a key update); the answer goes out now if it can.
  FlushQuietly();
  return a;
}

TlsStream::Attempt TlsStream::ReadAll(asio::mutable_buffer buffer) {
  Attempt a = Read(buffer);
  while (a.step == Step::Done && !a.ec && a.n < buffer.size() && SSL_has_pending(ssl_.get())) {
    Attempt more = Read(buffer + a.n);
    if (more.step != Step::Done) break;
    if (more.ec) {
      readFailure_ = more.ec;
      break;
    }
    a.n += more.n;
  }
  return a;
}

bool TlsStream::Readable() {
  if (SSL_has_pending(ssl_.get())) return true;
  int queued = 0;
  return ::ioctl(socket_.native_handle(), FIONREAD, &queued) != 0 || queued > 0;
}

void TlsStream::ReleaseBuffers() {
  // Refused while a record is partly read or written, so never loses bytes.
  if (!aborted_ && !broken_ && SSL_is_init_finished(ssl_.get())) SSL_free_buffers(ssl_.get());
}

error_code TlsStream::Seal(asio::const_buffer data) {
  if (aborted_) return Failure(asio::error::operation_aborted);
  const auto* p = static_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    ERR_clear_error();
    std::size_t n = 0;
    int result = SSL_write_ex(ssl_.get(), p, left, &n);
    Attempt a = Interpret(result, n);
    if (a.ec) return a.ec;
    // Writes are collected, never refused, and renegotiation is off: a write that waits
    // means the session is in a state it cannot leave.
    if (a.step != Step::Done) {
      broken_ = true;
      return asio::error::operation_not_supported;
    }
    p += n;
    left -= n;
  }
  return {};
}

TlsStream::Attempt TlsStream::Flush(std::uint64_t mark) {
  while (flushed_ < mark) {
    ssize_t n = ::send(socket_.native_handle(), out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Step::WaitWrite, {}, 0};
      broken_ = true;
      return {Step::Done, error_code(errno, boost::system::system_category()), 0};
    }
    outSent_ += static_cast<std::size_t>(n);
    flushed_ += static_cast<std::uint64_t>(n);
    if (outSent_ == out_.size()) {
      out_.clear();
      outSent_ = 0;
      if (out_.capacity() <= 2 * kOutReserve) OutBufferList::Give(std::move(out_));
      out_ = {};
    }
  }
  return {};
}

void TlsStream::FlushQuietly() {
  if (!aborted_ && flushed_ < sealed_) Flush(sealed_);
}

TlsStream::Attempt TlsStream::Interpret(int result, std::size_t n) {
  int sysError = errno;
  if (result == 1) return {Step::Done, {}, n};
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return {Step::WaitRead, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return {Step::WaitWrite, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {Step::Done, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL:
      broken_ = true;
      if (sysError == 0) return {Step::Done, asio::ssl::error::stream_truncated, 0};
      return {Step::Done, error_code(sysError, boost::system::system_category()), 0};
    default: {
      broken_ = true;
      unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {Step::Done, asio::ssl::error::stream_truncated, 0};
      }
      return {Step::Done, error_code(static_cast<int>(code), asio::error::get_ssl_category()), 0};
    }
  }
}

error_code TlsStream::Failure(const error_code& waitError) const {
  if (timedOut_) return asio::error::timed_out;
  if (aborted_) return asio::error::operation_aborted;
  return waitError;
}

error_code TlsStream::Start(DeadlinePtr& d) {
  if (aborted_) return Failure(asio::error::operation_aborted);
  if (!d) return {};
  if (d->at != clock::time_point{} && d->at <= clock::now()) {
    TimeOut();
    return asio::error::timed_out;
  }
  ++d->pending;
  return {};
}

void TlsStream::Arm(DeadlinePtr& d, clock::time_point t) {
  if (!d) {
    if (t == clock::time_point{}) return;
    d = std::make_shared<Deadline>(this, socket_.get_executor());
  }
  d->at = t;
  // A wait for this time or an earlier one serves: when it ends it waits again for the later
  // time, so moving a deadline on, as every request does, cancels no timer.
  if (t == clock::time_point{} || (d->waitingFor != clock::time_point{} && d->waitingFor <= t)) return;
  Wait(d, t);
}

void TlsStream::Wait(const DeadlinePtr& d, clock::time_point t) {
  d->waitingFor = t;
  d->timer.expires_at(t);
  d->timer.async_wait([d](const error_code& ec) {
    // Cancelled: an earlier deadline took this wait's place, or the stream is closing.
    if (ec) return;
    d->waitingFor = {};
    if (d->at == clock::time_point{}) return;
    if (clock::now() < d->at) return Wait(d, d->at);
    if (d->pending > 0) d->owner->TimeOut();
  });
}

void TlsStream::SetReadDeadline(clock::time_point t) { Arm(readDeadline_, t); }

void TlsStream::SetWriteDeadline(clock::time_point t) { Arm(writeDeadline_, t); }

void TlsStream::TimeOut() {
  timedOut_ = true;
  Abort();
}

void TlsStream::Shutdown() {
  if (!aborted_ && !broken_ && SSL_is_init_finished(ssl_.get())) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    FlushQuietly();
  }
  Abort();
}

void TlsStream::Abort() {
  if (aborted_) return;
  aborted_ = true;
  error_code ignored;
  socket_.close(ignored);
  CancelDeadlines();
}

}  // namespace net
