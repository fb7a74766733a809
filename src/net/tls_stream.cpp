#include "net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>

namespace net {
namespace {

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own writes with write(2), and a peer that
// has gone would raise SIGPIPE.
int Descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(Descriptor(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(Descriptor(bio), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long SocketCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO* NewSocketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

}  // namespace

thread_local std::array<unsigned char, TlsStream::kGather> TlsStream::gather_;

TlsStream::TlsStream(asio::ip::tcp::socket socket, SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  BIO* bio = NewSocketBio(socket_.native_handle());
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream() { CancelDeadlines(); }

// A deadline timer's pending wait holds its Deadline; cancelling lets that go now.
void TlsStream::CancelDeadlines() {
  for (auto* d : {&readDeadline_, &writeDeadline_}) {
    if (*d) (*d)->timer.cancel();
  }
}

asio::awaitable<error_code> TlsStream::Handshake() {
  while (true) {
    if (aborted_) co_return Failure(asio::error::operation_aborted);
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_.get());
    Attempt a = Interpret(result, 0);
    if (a.step == Step::Done) co_return a.ec;
    error_code ec;
    auto wait = a.step == Step::WaitRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    co_await socket_.async_wait(wait, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Failure(ec);
  }
}

TlsStream::Attempt TlsStream::Read(asio::mutable_buffer buffer) {
  ERR_clear_error();
  std::size_t n = 0;
  int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
  return Interpret(result, n);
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

TlsStream::Attempt TlsStream::Write(const void* data, std::size_t size) {
  ERR_clear_error();
  std::size_t n = 0;
  int result = SSL_write_ex(ssl_.get(), data, size, &n);
  return Interpret(result, n);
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
  d->pending = true;
  return {};
}

void TlsStream::Arm(DeadlinePtr& d, clock::time_point t) {
  if (!d) {
    if (t == clock::time_point{}) return;
    d = std::make_shared<Deadline>(this, socket_.get_executor());
  }
  d->at = t;
  d->timer.cancel();
  if (t == clock::time_point{}) return;
  d->timer.expires_at(t);
  d->timer.async_wait([d](const error_code& ec) {
    if (!ec && d->pending) d->owner->TimeOut();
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
