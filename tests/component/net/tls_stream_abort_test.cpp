#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "net/tls_stream.hpp"
#include "support/certs/test_ca.hpp"

// An operation whose wait has completed but whose handler has not run yet when the stream is
// aborted must not touch the descriptor number: by then it may be another connection's.
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

CtxPtr ServerContext() {
  static const testca::Issued cert = [] {
    testca::CertSpec spec;
    spec.subject = "/CN=localhost";
    return testca::SelfSigned(spec);
  }();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), cert.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get());
  return ctx;
}

class TlsStreamAbortTest : public testing::Test {
 protected:
  TlsStreamAbortTest() : work_(asio::make_work_guard(io_)) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    tcp::socket serverSocket(asio::make_strand(io_)), clientSocket(asio::make_strand(io_));
    clientSocket.connect(acceptor.local_endpoint());
    acceptor.accept(serverSocket);
    // Small buffers, so that a writer soon has to wait.
    clientSocket.set_option(asio::socket_base::send_buffer_size(4096));
    serverSocket.set_option(asio::socket_base::receive_buffer_size(4096));

    net::SslPtr clientSsl(SSL_new(clientCtx_.get())), serverSsl(SSL_new(serverCtx_.get()));
    SSL_set_connect_state(clientSsl.get());
    SSL_set_accept_state(serverSsl.get());
    client = std::make_unique<net::TlsStream>(std::move(clientSocket), std::move(clientSsl));
    server = std::make_unique<net::TlsStream>(std::move(serverSocket), std::move(serverSsl));
    auto a = asio::co_spawn(client->get_executor(), client->Handshake(), asio::use_future);
    auto b = asio::co_spawn(server->get_executor(), server->Handshake(), asio::use_future);
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    descriptor = client->socket().native_handle();
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, intruder_.data());
  }

  ~TlsStreamAbortTest() override {
    asio::post(client->get_executor(), asio::use_future([this] { client.reset(); })).get();
    asio::post(server->get_executor(), asio::use_future([this] { server.reset(); })).get();
    work_.reset();
    for (auto& t : threads_) t.join();
    for (int fd : intruder_) ::close(fd);
    if (aborted_) ::close(descriptor);
  }

  // Blocks the client's strand until `wake` has made the pending wait complete, then aborts the
  // stream and puts another connection, with 8 bytes waiting, on its descriptor number before
  // the waiting operation resumes. Returns the far end of that connection.
  int AbortWhileResuming(const std::function<void()>& wake) {
    std::promise<void> inside;
    std::promise<void> woken;
    auto done = asio::post(client->get_executor(), asio::use_future([&] {
      inside.set_value();
      woken.get_future().wait();
      client->Abort();
      aborted_ = true;
      ::dup2(intruder_[0], descriptor);
      ::send(intruder_[1], "intruder", 8, MSG_NOSIGNAL);
    }));
    inside.get_future().wait();
    wake();
    // The other io thread sees the descriptor ready and queues the wait's completion.
    std::this_thread::sleep_for(200ms);
    woken.set_value();
    done.get();
    return intruder_[1];
  }

  CtxPtr clientCtx_{SSL_CTX_new(TLS_client_method())};
  CtxPtr serverCtx_ = ServerContext();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::array<std::thread, 2> threads_;
  std::array<int, 2> intruder_{-1, -1};
  bool aborted_ = false;

 public:
  std::unique_ptr<net::TlsStream> client;
  std::unique_ptr<net::TlsStream> server;
  int descriptor = -1;
};

TEST_F(TlsStreamAbortTest, ReadWokenBeforeAbortLeavesTheReusedDescriptorAlone) {
  std::array<char, 64> buffer{};
  std::promise<std::pair<error_code, std::size_t>> read;
  asio::post(client->get_executor(), [&] {
    client->async_read_some(asio::buffer(buffer), [&](error_code ec, std::size_t n) { read.set_value({ec, n}); });
  });
  AbortWhileResuming([&] {
    static const std::string data = "for the client";
    asio::post(server->get_executor(), asio::use_future([&] {
      server->async_write_some(asio::buffer(data), [](error_code, std::size_t) {});
    })).get();
    std::this_thread::sleep_for(100ms);
  });
  auto [ec, n] = read.get_future().get();
  EXPECT_EQ(ec, asio::error::operation_aborted);
  char peek[16];
  EXPECT_EQ(::recv(descriptor, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 8) << "the other connection's bytes were read";
}

TEST_F(TlsStreamAbortTest, WriteWokenBeforeAbortLeavesTheReusedDescriptorAlone) {
  // Fill the socket until a write has to wait.
  std::vector<char> chunk(65536, 'x');
  std::promise<error_code> pending;
  std::function<void()> writeMore = [&] {
    client->async_write_some(asio::buffer(chunk), [&](error_code ec, std::size_t) {
      if (ec) return pending.set_value(ec);
      writeMore();
    });
  };
  asio::post(client->get_executor(), writeMore);
  std::this_thread::sleep_for(300ms);

  int serverFd = server->socket().native_handle();
  int farEnd = AbortWhileResuming([&] {
    std::vector<char> sink(1 << 20);
    for (int i = 0; i < 20; ++i) {
      while (::recv(serverFd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  auto future = pending.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), asio::error::operation_aborted);
  char peek[16];
  EXPECT_EQ(::recv(farEnd, peek, sizeof peek, MSG_DONTWAIT), -1) << "bytes were written to the other connection";
}

// A peer that sends its last bytes and its close_notify together, and keeps the connection open
// waiting for ours: the read that returns the bytes sees the end too, and the next read must
// report it rather than wait on a socket that has nothing more to say.
TEST_F(TlsStreamAbortTest, AnEndThatCameWithTheLastBytesIsReportedByTheNextRead) {
  static const std::string data = "last words";
  asio::post(server->get_executor(), asio::use_future([&] {
    EXPECT_FALSE(server->Seal(asio::buffer(data)));
    SSL_shutdown(server->native_handle());
    server->async_flush([](error_code, std::size_t) {});
  })).get();
  std::this_thread::sleep_for(100ms);  // both records are in the client's socket
  auto read = [&] {
    auto result = std::make_shared<std::promise<std::pair<error_code, std::string>>>();
    auto buffer = std::make_shared<std::array<char, 256>>();
    asio::post(client->get_executor(), [&, result, buffer] {
      client->async_read_some(asio::buffer(*buffer), [result, buffer](error_code ec, std::size_t n) {
        result->set_value({ec, std::string(buffer->data(), n)});
      });
    });
    auto future = result->get_future();
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << "the read waits on a finished connection";
    return future.get();
  };
  EXPECT_EQ(read(), std::make_pair(error_code(), data));
  EXPECT_EQ(read().first, asio::error::eof);
}

// A deadline moved while its read waits: the read fails at the last time set, whether that is
// later or earlier than the one the timer already waits for, and never once it is cleared.
struct DeadlineCase {
  const char* description;
  std::chrono::milliseconds first;
  std::optional<std::chrono::milliseconds> then;  // none clears the deadline
};

class TlsStreamDeadlineTest : public TlsStreamAbortTest, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(TlsStreamDeadlineTest, AReadFailsAtTheLastDeadlineSet) {
  const DeadlineCase& c = GetParam();
  auto result = std::make_shared<std::promise<error_code>>();
  auto buffer = std::make_shared<std::array<char, 64>>();
  auto begin = std::chrono::steady_clock::now();
  asio::post(client->get_executor(), asio::use_future([&, result, buffer] {
    client->SetReadDeadline(begin + c.first);
    client->async_read_some(asio::buffer(*buffer), [result, buffer](error_code ec, std::size_t) { result->set_value(ec); });
    client->SetReadDeadline(c.then ? begin + *c.then : net::TlsStream::clock::time_point{});
  })).get();
  auto future = result->get_future();
  if (!c.then) {
    EXPECT_EQ(future.wait_for(600ms), std::future_status::timeout) << "a cleared deadline ended the read";
    // A stream goes only once nothing of it is pending.
    asio::post(client->get_executor(), asio::use_future([&] { client->Abort(); })).get();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), asio::error::operation_aborted);
    return;
  }
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), asio::error::timed_out);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, *c.then);
  EXPECT_LT(elapsed, *c.then + 2s);
}

INSTANTIATE_TEST_SUITE_P(Moves, TlsStreamDeadlineTest,
                         testing::Values(DeadlineCase{"MovedLater", 100ms, 600ms}, DeadlineCase{"MovedEarlier", 5s, 100ms},
                                         DeadlineCase{"Cleared", 100ms, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.description); });

}  // namespace
