/*
 * Starts the agent's HTTPS listener in-process on loopback with certificates from a test CA. It
 * then talks to the listener through curl, nghttp, h2load, raw TLS sockets and the h2peer frame
 * writer. The tests cover the start-up checks and their error text, TLS versions, cipher suites
 * and client-certificate rules taken from settings, and the timeouts, size, window and connection
 * caps in httpserver::Limits. Settings are loaded before each Start. Each started listener is
 * represented by a future that becomes ready with the error it ends on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/as_tuple.hpp>
#include <future>

#include "component/https/h2_peer.hpp"
#include "component/https/listener_fixture.hpp"
#include "support/curl.hpp"
#include "support/private_opt.hpp"
#include "tlsbase/openssl_ptr.hpp"
#include "unit/config/config_file.hpp"

namespace {

using namespace listenertest;
using testing::HasSubstr;
using testing::StartsWith;
namespace asio = boost::asio;

// Answers with what it received, so that a client can tell what reached the handler.
httpserver::Handler Echo() {
  // Replies 200 with protocol, method, target and body joined by single spaces, so an empty body
  // leaves a trailing space, as in "HTTP/2.0 GET /b ".
  return [](httpserver::Request r) -> asio::awaitable<httpserver::Response> {
    co_return httpserver::Response{
        200, {{"Content-Type", "text/plain"}}, r.Proto + " " + r.Method + " " + r.Target + " " + r.Body};
  };
}

// Writes the key in OpenSSL's traditional PEM form rather than PKCS#8, giving a key file that the
// listener is expected to refuse.
std::string Pkcs1(const testca::Key& key) {
  tlsbase::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return tlsbase::BioText(bio.get());
}

class ListenerTest : public ::testing::Test {
 protected:
  // The tests write certificates and keys under /opt/morvane, so they stop unless that tree can be
  // prepared.
  void SetUp() override { ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt; }

  // A listener with `settings` on a free port, accepting connections.
  unsigned short Serve(const std::string& settings, const Files& files, httpserver::Handler handler = Echo(),
                       httpserver::Limits limits = {}) {
    // Settings are loaded before Start so that the new listener runs with them.
    configtest::LoadConfig(settings);
    unsigned short port = FreeLoopbackPort();
    // The future is kept in servers_ so that later checks, as in the no-expiry test, can see
    // whether and how the listener ended.
    servers_.push_back(Start("127.0.0.1:" + std::to_string(port), files, std::move(handler), limits));
    // WaitAccepting gives up as soon as the listener stops, so a start failure is reported
    // together with the settings that caused it.
    EXPECT_TRUE(WaitAccepting(port, servers_.back())) << settings;
    return port;
  }

  std::vector<std::string> Trusting(std::vector<std::string> args) {
    // Prepends --cacert with the test CA so that curl trusts the listener's certificate.
    args.insert(args.begin(), {"--cacert", WriteFile("ca.pem", ca_.PEM())});
    return args;
  }

  testca::TestCA ca_;
  std::vector<std::future<errors::Error>> servers_;
};

TEST_F(ListenerTest, StartChecksFailInOrderWithTheirOwnText) {
  auto issued = ServerCertificate(ca_);
  auto good = WriteCertificate(issued);
  // A notAfter of -60s gives a certificate that expired a minute ago.
  auto expired = WriteCertificate(ServerCertificate(ca_, -60s), "expired");
  std::string missing = kDir + "/missing.pem";
  std::string keyAsCert = WriteFile("key-as-cert.crt", issued.KeyPEM());
  std::string noPem = WriteFile("no-pem.crt", "just text\n");
  std::string badDer = WriteFile("bad-der.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  std::string pkcs1 = WriteFile("pkcs1.key", Pkcs1(issued.key));
  std::string otherKey = WriteFile("other.key", ServerCertificate(ca_).KeyPEM());
  std::string noAnchors = WriteFile("no-anchors.pem", "nothing\n");
  std::string anchors = WriteFile("anchors.pem", ca_.PEM());
  std::string address = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  asio::io_context io;
  // Binding port 0 takes any free port, and holding the acceptor open keeps that port busy for the
  // port-in-use case.
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string busyAddress = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  const std::string auth = "[restapi]\nclient_cert_auth_required = true\n";
  const std::string withAnchors = auth + "client_trust_anchors_file = \"" + anchors + "\"\n";

  struct Case {
    std::string description, settings, address, cert, key, error;
    // When set, only the start of the error is compared. This serves messages that end in an OS
    // reason or a date, for example "has expired 2" matching the year's first digit.
    bool prefix = false;
  };
  // Apart from the one input or setting each case names, everything is valid, so the expected text
  // shows which check refuses it.
  const std::vector<Case> cases = {
      {"no address", "", "", good.cert, good.key, "missing https listen address"},
      {"no certificate", "", address, "", good.key, "missing certificate file"},
      {"no key", "", address, good.cert, "", "missing private key file"},
      {"unreadable certificate", "", address, missing, good.key,
       "failed to read certificate from '" + missing + "': open " + missing + ": ", true},
      {"a key as certificate", "", address, keyAsCert, good.key, "invalid certificate '" + keyAsCert + "'"},
      {"no PEM data", "", address, noPem, good.key, "invalid certificate '" + noPem + "'"},
      {"not DER", "", address, badDer, good.key, "failed to parse certificate from '" + badDer + "'"},
      {"expired", "", address, expired.cert, expired.key, "certificate '" + expired.cert + "' has expired 2", true},
      {"unreadable key", "", address, good.cert, missing, "failed to read private key from '" + missing + "': open ",
       true},
      {"PKCS#1 key", "", address, good.cert, pkcs1, "invalid private key '" + pkcs1 + "'"},
      {"key of another certificate", "", address, good.cert, otherKey,
       "failed to decode certificate '" + good.cert + "' or private key '" + otherKey +
           "': private key does not match public key"},
      {"no trust anchors file", auth, address, good.cert, good.key, "trust anchors file unspecified"},
      {"unreadable trust anchors", auth + "client_trust_anchors_file = \"" + missing + "\"\n", address, good.cert,
       good.key, "open " + missing + ": ", true},
      {"no anchors in the file", auth + "client_trust_anchors_file = \"" + noAnchors + "\"\n", address, good.cert,
       good.key, "failed to parse cert"},
      {"bad subject", withAnchors + "client_cert_subject_name = \"CN\"\n", address, good.cert, good.key,
       "invalid restapi.client_cert_subject_name: Invalid x509 dn string"},
      {"no HTTP/2 suite", "[tls]\ncipherSuites = [\"TLS_RSA_WITH_AES_128_CBC_SHA\"]\n", address, good.cert, good.key,
       "HTTP/2 needs TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 in "
       "tls.cipherSuites"},
      {"no port", "", "127.0.0.1", good.cert, good.key, "listen tcp 127.0.0.1: invalid port"},
      {"port in use", "", busyAddress, good.cert, good.key, "listen tcp " + busyAddress + ": ", true},
  };
  for (const auto& c : cases) {
    configtest::LoadConfig(c.settings);
    // Each of these starts must end on its own within 10s with its error instead of serving.
    auto stopped = Start(c.address, {c.cert, c.key}, Echo());
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << c.description;
    auto err = stopped.get();
    if (c.prefix) {
      EXPECT_THAT(err.Message(), StartsWith(c.error)) << c.description;
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.description;
    }
  }
}

TEST_F(ListenerTest, ServesHttp1AndHttp2) {
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)));
  // --data-binary makes curl send a POST, which Echo reports along with the query string kept in
  // the target.
  auto h1 = testsupport::Curl(Trusting({"--http1.1", "--data-binary", "one", Url(port, "/a?b=c")}));
  EXPECT_EQ(h1.status, 200u) << h1.err;
  EXPECT_EQ(h1.version, "1.1");
  EXPECT_EQ(h1.body, "HTTP/1.1 POST /a?b=c one");
  auto h2 = testsupport::Curl(Trusting({"--http2", Url(port, "/b")}));
  EXPECT_EQ(h2.status, 200u) << h2.err;
  EXPECT_EQ(h2.version, "2");
  // The trailing space is the empty body of the GET.
  EXPECT_EQ(h2.body, "HTTP/2.0 GET /b ");
  // nghttp -d sends the file's contents as the body of an HTTP/2 POST.
  auto nghttp = testsupport::RunProcess({"/usr/bin/nghttp", "-d", WriteFile("body.txt", "two"), Url(port, "/c")},
                                        testsupport::ClientEnvironment(), 30s);
  EXPECT_EQ(nghttp.status, 0) << nghttp.err;
  EXPECT_EQ(nghttp.out, "HTTP/2.0 POST /c two");
  // Many streams at once on one connection, and many connections.
  auto load = testsupport::RunProcess({"/usr/bin/h2load", "-n", "200", "-c", "4", "-m", "16", Url(port, "/d")},
                                      testsupport::ClientEnvironment(), 60s);
  // 200 requests over 4 connections with up to 16 streams at once on each, and all must succeed.
  EXPECT_THAT(load.out, HasSubstr("200 succeeded, 0 failed, 0 errored")) << load.out << load.err;
}

TEST_F(ListenerTest, ProtocolVersionsAndCipherSuitesFromSettings) {
  struct Case {
    std::string settings;
    std::vector<std::string> client;
    bool connects;
  };
  // Pins curl to TLS 1.2 as both minimum and maximum.
  const std::vector<std::string> tls12 = {"--tlsv1.2", "--tls-max", "1.2"};
  // Concatenates two argument lists.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Per these cases, an unrecognised minVersion such as "TLS1.3" still lets TLS 1.2 in. A suite
  // list of only unknown names also leaves the defaults in force.
  const std::vector<Case> cases = {
      {"[tls]\nminVersion = \"1.3\"\n", tls12, false},
      {"[tls]\nminVersion = \"1.3\"\n", {"--tlsv1.3"}, true},
      {"[tls]\nminVersion = \"1.2\"\n", tls12, true},
      {"[tls]\nminVersion = \"TLS1.3\"\n", tls12, true},
      {"", tls12, true},
      // Only unknown names: the default list, which has no CBC suites.
      {"[tls]\ncipherSuites = [\"TLS_NOPE\"]\n", with(tls12, {"--ciphers", "AES128-SHA"}), false},
      {"[tls]\ncipherSuites = [\"TLS_NOPE\"]\n", with(tls12, {"--ciphers", "ECDHE-RSA-AES256-GCM-SHA384"}), true},
      {"[tls]\ncipherSuites = [\"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\"]\n",
       with(tls12, {"--ciphers", "ECDHE-RSA-AES256-GCM-SHA384"}), false},
      // TLS 1.3 keeps its own suites whatever the list says.
      {"[tls]\ncipherSuites = [\"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\"]\n",
       {"--tlsv1.3", "--tls13-ciphers", "TLS_CHACHA20_POLY1305_SHA256"}, true},
  };
  auto files = WriteCertificate(ServerCertificate(ca_));
  // Every case starts a fresh listener with its own settings on a new port, while the earlier ones
  // keep running in servers_.
  for (const auto& c : cases) {
    unsigned short port = Serve(c.settings, files);
    auto result = testsupport::Curl(Trusting(with(c.client, {Url(port, "/")})));
    // Only whether a 200 came back is compared with the expectation.
    EXPECT_EQ(result.status == 200, c.connects) << c.settings << testing::PrintToString(c.client) << result.err;
  }
}

TEST_F(ListenerTest, ClientCertificatePolicy) {
  testca::TestCA clients("/O=Test/CN=Client CA");
  testca::TestCA strangers("/O=Test/CN=Other CA");
  auto files = WriteCertificate(ServerCertificate(ca_));
  // Only the client CA is in the anchors file, so certificates from the strangers CA must fail.
  std::string anchors = WriteFile("client-anchors.pem", clients.PEM());
  auto client = [&](const testca::TestCA& issuer, const std::string& subject) {
    testca::CertSpec spec;
    spec.subject = subject;
    auto issued = issuer.Issue(spec);
    // The static counter gives each issued certificate its own file names across calls.
    static int n = 0;
    std::string name = "client" + std::to_string(++n);
    return std::vector<std::string>{"--cert", WriteFile(name + ".crt", issued.PEM()), "--key",
                                    WriteFile(name + ".key", issued.KeyPEM())};
  };
  struct Case {
    std::string description, subject;
    std::vector<std::string> client;
    bool accepted;
  };
  // The cases expect CN to match with exact case, while OU matches any one of several units
  // regardless of case. For example, OU=deploy accepts a certificate with OU=other and OU=DEPLOY.
  const std::vector<Case> cases = {
      {"no certificate", "OU=deploy", {}, false},
      {"organisational units include DEPLOY", "OU=deploy", client(clients, "/OU=other/OU=DEPLOY/CN=h"), true},
      {"common name differs in case", "CN=host1", client(clients, "/CN=Host1"), false},
      {"common name equal", "CN=host1", client(clients, "/CN=host1"), true},
      {"another authority", "CN=host1", client(strangers, "/CN=host1"), false},
  };
  for (const auto& c : cases) {
    unsigned short port = Serve("[restapi]\nclient_cert_auth_required = true\nclient_trust_anchors_file = \"" +
                                    anchors + "\"\nclient_cert_subject_name = \"" + c.subject + "\"\n",
                                files);
    // Both protocols must apply the same policy.
    for (const char* version : {"--http1.1", "--http2"}) {
      auto args = Trusting(c.client);
      args.insert(args.end(), {version, Url(port, "/")});
      auto result = testsupport::Curl(args);
      EXPECT_EQ(result.status == 200, c.accepted) << c.description << " " << version << ": " << result.err;
      if (!c.accepted) {
        // A refusal must make curl itself fail, not merely return a non-200 status.
        EXPECT_NE(result.exit, 0) << c.description;
      }
    }
  }
}

struct Exchanged {
  // What the server sent before it closed.
  std::string answer;
  // From the request's start to the close.
  std::chrono::steady_clock::duration took{};
  // Set only when the read completes, which happens at end of stream or error; if time runs out
  // first, it stays false.
  bool closed = false;
};

// Sends `request` over TLS, offering the ALPN protocol `alpn` when given, and reads until the
// server closes or `limit` has passed.
Exchanged Exchange(unsigned short port, const std::string& request, const std::string& alpn = "",
                   std::chrono::seconds limit = 30s) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  if (!alpn.empty()) {
    // ALPN wire form is one length byte followed by the name, so "h2" becomes the byte 2 and then
    // "h2".
    std::string wire = static_cast<char>(alpn.size()) + alpn;
    SSL_CTX_set_alpn_protos(context.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  asio::ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  stream.handshake(asio::ssl::stream_base::client);
  // Timing starts after the handshake, so took runs from the request to the close.
  auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  // The server may refuse a request before it has all of it.
  asio::write(stream, asio::buffer(request), ec);
  Exchanged out;
  // async_read into a dynamic buffer completes only at end of stream or on an error, so its
  // handler records the close.
  asio::async_read(stream, asio::dynamic_buffer(out.answer), [&](boost::system::error_code, std::size_t) {
    out.closed = true;
    out.took = std::chrono::steady_clock::now() - start;
  });
  // run_for returns after limit even if the server keeps the connection open.
  io.run_for(limit);
  return out;
}

// The client preface with empty settings, and a GET of `path` on stream 1 when one is given.
std::string H2Opening(const std::string& path = "") {
  // Without settings, Preface() sends the connection magic followed by an empty SETTINGS frame.
  std::string out = h2peer::Preface();
  if (path.empty()) return out;
  // Stream 1 with END_HEADERS and END_STREAM makes a complete GET with no body.
  return out + h2peer::Frame(h2peer::kHeaders, h2peer::kEndHeaders | h2peer::kEndStream, 1, h2peer::RequestBlock(path));
}

TEST_F(ListenerTest, IdleConnectionsCloseAfterTheIdleTime) {
  constexpr auto kIdle = 1s;
  constexpr auto kSlow = 2s;
  // "/slow" takes longer than the idle time: a connection with a request under way is not idle.
  httpserver::Handler handler = [kSlow](httpserver::Request r) -> asio::awaitable<httpserver::Response> {
    if (r.Path() == "/slow") {
      // The timer uses the coroutine's executor, so it runs where the server runs the handler.
      asio::steady_timer wait(co_await asio::this_coro::executor, kSlow);
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return httpserver::Response{200, {}, "answered " + std::string(r.Path())};
  };
  httpserver::Limits limits;
  // Only idleTimeout is changed; the other limits keep their defaults.
  limits.idleTimeout = kIdle;
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)), handler, limits);
  // GOAWAY on stream 0 with 8 bytes of payload.
  const std::string goAway("\x00\x00\x08\x07\x00\x00\x00\x00\x00", 9);
  struct Case {
    std::string description, alpn, request;
    // Each found in the answer after the one before.
    std::vector<std::string> inOrder;
    // Expected time from request to close. For example, kSlow + kIdle = 3s for a slow request,
    // because idleness starts only once the answer is out.
    std::chrono::milliseconds closedAfter;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 kept alive after an answer", "http/1.1", "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK", "answered /quick"}, kIdle},
      {"HTTP/1.1 with a slow request", "http/1.1", "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", {"answered /slow"},
       kSlow + kIdle},
      {"HTTP/2 without a stream", "h2", H2Opening(), {goAway}, kIdle},
      {"HTTP/2 with a slow stream", "h2", H2Opening("/slow"), {"answered /slow", goAway}, kSlow + kIdle},
  };
  for (const auto& c : cases) {
    auto exchanged = Exchange(port, c.request, c.alpn, 10s);
    ASSERT_TRUE(exchanged.closed) << c.description << ": still open after 10 s";
    std::size_t at = 0;
    // Each search starts where the previous text was found, so the texts must appear in the listed
    // order.
    for (const auto& text : c.inOrder) {
      at = exchanged.answer.find(text, at);
      ASSERT_NE(at, std::string::npos) << c.description << ": " << testing::PrintToString(text);
    }
    // 100ms of slack below and 3s above allow for scheduling delay while still catching a close at
    // the wrong moment.
    EXPECT_GE(exchanged.took, c.closedAfter - 100ms) << c.description;
    EXPECT_LE(exchanged.took, c.closedAfter + 3s) << c.description;
  }
}

TEST_F(ListenerTest, MalformedRequestsGetAClearAnswer) {
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)));
  struct Case {
    std::string request, statusLine;
  };
  // Bare CR or LF inside a header value, a request line that is not HTTP, and a 2 MiB header are
  // all refused. A declared 70,000,000-byte body that is never sent still gets an answer starting
  // with 200.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Bad: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Bad: a\nInjected: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"BAD REQUEST LINE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    // Only the start of what came back before the close is compared.
    auto answer = Exchange(port, c.request).answer;
    EXPECT_THAT(answer, StartsWith(c.statusLine)) << c.request.substr(0, 60);
  }
}

// Beast's fields hold a name or value of at most 65,533 bytes and throw past it. nghttp2 takes
// up to 65,536 bytes as sent, more once Huffman-decoded, but no client built on it sends a head
// of more than 64 KiB: those fields come as raw frames. Both protocols refuse the same fields,
// and the server goes on serving.
TEST_F(ListenerTest, FieldsPastWhatTheServerHoldsAre431) {
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)));
  struct Case {
    std::string name;
    std::size_t valueBytes;
    unsigned status;
    bool huffman = false;
  };
  // The Huffman case codes 90,000 'a' characters in 90,000 × 5 / 8 = 56,250 bytes. That is within
  // nghttp2's limit on sent bytes, but over what the server holds once decoded.
  const std::vector<Case> cases = {
      {"x-big", 65533, 200},
      {"x-big", 65534, 431},
      {"x-big", 65536, 431},
      {"x-big", 90000, 431, true},
      {std::string(65533, 'n'), 1, 200},
      {std::string(65534, 'n'), 1, 431},
  };
  // An accepted HTTP/2 request gets Echo's text, and a refused one gets this body.
  const std::string echoed = "HTTP/2.0 GET / ", refused = "request header too large\n";
  for (const auto& c : cases) {
    std::string label = std::to_string(c.name.size()) + ": " + std::to_string(c.valueBytes);
    // curl sends the large field as an HTTP/1.1 header.
    auto h1 = testsupport::Curl(
        Trusting({"--http1.1", "-H", c.name + ": " + std::string(c.valueBytes, 'a'), Url(port, "/")}), 10s);
    EXPECT_EQ(h1.status, c.status) << "HTTP/1.1 " << label << h1.err;

    // Each case uses its own raw HTTP/2 connection.
    h2peer::Peer peer(port);
    std::string field = c.huffman ? h2peer::HuffmanField(c.name, c.valueBytes)
                                  : h2peer::Field(c.name, std::string(c.valueBytes, 'a'));
    // HeaderFrames cuts the block into a HEADERS frame and CONTINUATION frames of up to 16,384
    // bytes, setting END_HEADERS on the last. With 65,534 bytes of value the block is about 65,570
    // bytes, so it takes five frames.
    peer.Send(h2peer::Preface() + h2peer::HeaderFrames(1, h2peer::RequestBlock("/", "GET", field), h2peer::kEndStream));
    // AnswerBody gathers DATA on stream 1 until END_STREAM or until 5s have passed.
    EXPECT_EQ(peer.AnswerBody(1, 5s), c.status == 200 ? echoed : refused) << "HTTP/2 " << label;
  }
  // After all the refusals, both protocols must still be served.
  for (const char* version : {"--http1.1", "--http2"}) {
    EXPECT_EQ(testsupport::Curl(Trusting({version, Url(port, "/after")}), 10s).status, 200u) << version;
  }
}

// A handler that throws gets its request answered 500; the connection and the server go on.
TEST_F(ListenerTest, AHandlerThatThrowsIsAnswered500) {
  httpserver::Handler handler = [](httpserver::Request r) -> asio::awaitable<httpserver::Response> {
    // The exception leaves the handler coroutine, and the server is expected to turn it into the
    // 500 answer.
    if (r.Path() == "/throw") throw std::runtime_error("handler fault");
    co_return httpserver::Response{200, {}, "fine"};
  };
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)), handler);
  for (const char* version : {"--http1.1", "--http2"}) {
    auto failed = testsupport::Curl(Trusting({version, Url(port, "/throw")}), 10s);
    EXPECT_EQ(failed.status, 500u) << version << failed.err;
    EXPECT_EQ(failed.body, "internal server error\n") << version;
    // A request right after the failure shows that the server still answers on that protocol.
    EXPECT_EQ(testsupport::Curl(Trusting({version, Url(port, "/fine")}), 10s).body, "fine") << version;
  }
}

// A stream that never finishes its head or its body, or whose client keeps its window shut, is
// reset after the limit; the connection is then idle and closes.
TEST_F(ListenerTest, Http2StreamsHaveTimeLimits) {
  httpserver::Limits limits;
  limits.headerTimeout = 1s;
  limits.bodyTimeout = 1s;
  limits.idleTimeout = 1s;
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)), Echo(), limits);
  using namespace h2peer;
  // The RST_STREAM frame on stream 1 with error code 0x8, which the server is expected to send
  // when a limit runs out.
  const std::string cancel = Frame(kRstStream, 0, 1, U32(0x8));
  struct Case {
    std::string description, request;
  };
  // The first case sets END_STREAM but not END_HEADERS, so the server waits for a CONTINUATION
  // frame that never comes.
  const std::vector<Case> cases = {
      {"head without its end", Preface() + Frame(kHeaders, kEndStream, 1, RequestBlock("/"))},
      {"body that never ends", Preface() + Frame(kHeaders, kEndHeaders, 1, RequestBlock("/", "POST")) +
                                   Frame(kData, 0, 1, "part")},
      // SETTINGS_INITIAL_WINDOW_SIZE 0: the answer cannot go out.
      {"window kept shut", Preface({{0x4, 0}}) + Frame(kHeaders, kEndHeaders | kEndStream, 1, RequestBlock("/"))},
  };
  for (const auto& c : cases) {
    auto exchanged = Exchange(port, c.request, "h2", 10s);
    ASSERT_TRUE(exchanged.closed) << c.description << ": still open after 10 s";
    EXPECT_THAT(exchanged.answer, HasSubstr(cancel)) << c.description;
    // At least the 1s stream limit plus the 1s idle time that follows the reset, minus 100ms of
    // slack.
    EXPECT_GE(exchanged.took, 2s - 100ms) << c.description;
  }
}

// A client that resets its stream cancels the handler; the answer is not sent, and the
// connection, idle again, closes after the idle time.
TEST_F(ListenerTest, ResetStreamsCancelTheirHandler) {
  // Shared so that the promise outlives the test body as long as a handler copy still holds it.
  auto cancelled = std::make_shared<std::promise<boost::system::error_code>>();
  httpserver::Handler handler = [cancelled](httpserver::Request) -> asio::awaitable<httpserver::Response> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 60s);
    // as_tuple turns cancellation into an error code instead of an exception, so the handler can
    // record it.
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    cancelled->set_value(ec);
    co_return httpserver::Response{200, {}, "late"};
  };
  httpserver::Limits limits;
  limits.idleTimeout = 2s;
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)), handler, limits);
  h2peer::Peer peer(port);
  peer.Send(H2Opening("/slow"));
  // Gives the server time to start the handler before the reset arrives.
  peer.Read(300ms);
  peer.Send(h2peer::Frame(h2peer::kRstStream, 0, 1, h2peer::U32(0x8)));
  auto ended = cancelled->get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the handler still runs";
  // operation_aborted shows the timer was cancelled rather than running its 60s.
  EXPECT_EQ(ended.get(), asio::error::operation_aborted);
  // 6s covers the 2s idle time before the GOAWAY and the close.
  auto frames = peer.Read(6s);
  EXPECT_TRUE(peer.Closed());
  auto sent = [&frames](std::uint8_t type) {
    return std::any_of(frames.begin(), frames.end(), [type](const h2peer::Received& f) { return f.type == type; });
  };
  EXPECT_TRUE(sent(h2peer::kGoAway));
  // No DATA frame means the handler's "late" answer never went out.
  EXPECT_FALSE(sent(h2peer::kData));
}

// A client sends bodies on many streams and never ends them: the server gives window back only
// as far as the connection's budget allows.
TEST_F(ListenerTest, Http2BodiesGetWindowOnlyWithinTheBudget) {
  httpserver::Limits limits;
  // Each stream may take 256 KiB and the connection 1 MiB, so 16 streams could ask for 4 MiB but
  // only about a quarter should be granted.
  limits.bodyBytes = 256 * 1024;
  limits.connectionBytes = 1u << 20;
  // However slow the machine, the streams stay open until the window has run out.
  limits.bodyTimeout = 10min;
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)), Echo(), limits);
  using namespace h2peer;
  Peer peer(port);
  constexpr int kStreams = 16;
  std::string opening = Preface();
  for (int i = 0; i < kStreams; ++i) opening += Frame(kHeaders, kEndHeaders, 2 * i + 1, RequestBlock("/", "POST"));
  peer.Send(opening);
  // What the protocol lets a client send unasked, on the connection and on each stream.
  std::size_t connectionWindow = 65535, sent = 0;
  std::vector<std::size_t> streamWindow(kStreams, 65535), streamSent(kStreams, 0);
  const std::string chunk(16384, 'b');
  // Stops after 100 rounds, or once five rounds in a row had nothing to send because every window
  // or per-stream cap ran out.
  for (int round = 0, idle = 0; round < 100 && idle < 5; ++round) {
    std::string data;
    for (int i = 0; i < kStreams; ++i) {
      // A chunk goes out only if both the connection and stream windows hold it and the stream
      // stays within bodyBytes. With 65,535 bytes open, for example, three 16,384-byte chunks fit
      // before any window update.
      while (connectionWindow >= chunk.size() && streamWindow[i] >= chunk.size() &&
             streamSent[i] + chunk.size() <= limits.bodyBytes) {
        data += Frame(kData, 0, 2 * i + 1, chunk);
        connectionWindow -= chunk.size();
        streamWindow[i] -= chunk.size();
        streamSent[i] += chunk.size();
        sent += chunk.size();
      }
    }
    idle = data.empty() ? idle + 1 : 0;
    peer.Send(data);
    // A longer read when nothing was sent gives the server time to grant more window.
    auto frames = peer.Read(data.empty() ? 200ms : 50ms);
    ASSERT_FALSE(peer.Closed());
    // WINDOW_UPDATE on stream 0 adds to the connection window, and one on a stream adds to that
    // stream's window.
    connectionWindow += WindowGiven(frames, 0);
    for (int i = 0; i < kStreams; ++i) streamWindow[i] += WindowGiven(frames, 2 * i + 1);
  }
  // The first 65,535 bytes on the connection need no grant, hence the slack above the budget.
  EXPECT_LE(sent, limits.connectionBytes + 65535);
  // Up to the budget it flows.
  EXPECT_GE(sent, limits.connectionBytes / 2);
}

// Over the cap, a connection's requests are answered 503 and it closes; once one of the others
// has gone, connections are served again.
TEST_F(ListenerTest, ConnectionsOverTheCapAreRefused) {
  httpserver::Limits limits;
  limits.maxConnections = 2;
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)), Echo(), limits);
  // Held through unique_ptr so that the first connection can be closed mid-test while the second
  // stays open.
  auto first = std::make_unique<h2peer::Peer>(port);
  h2peer::Peer second(port);
  for (const char* version : {"--http1.1", "--http2"}) {
    auto refused = testsupport::Curl(Trusting({version, Url(port, "/")}), 10s);
    EXPECT_EQ(refused.status, 503u) << version << refused.err;
    EXPECT_EQ(refused.body, "too many connections: try again later\n") << version;
  }
  // Closing the first connection frees a slot, but the server may notice late, hence the retries
  // below.
  first.reset();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    // Up to 50 tries, 100ms apart.
    served = testsupport::Curl(Trusting({Url(port, "/")}), 10s).status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ListenerTest, HeadLimitEndsSilentConnections) {
  unsigned short port = Serve("", WriteCertificate(ServerCertificate(ca_)));
  // The head lacks its final blank line, so the server keeps waiting for the rest.
  auto exchanged = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(exchanged.answer, "");
  // With no head limit given in Limits, the connection is expected to end silently between 9s and
  // 13s.
  EXPECT_GE(exchanged.took, 9s);
  EXPECT_LE(exchanged.took, 13s);
}

TEST_F(ListenerTest, ACertificateThatNeverExpiresServesOn) {
  auto spec = ServerSpec();
  // An end of validity in the year 9999, which the listener must not take as a time to stop.
  spec.notAfterText = "99991231235959Z";
  unsigned short port = Serve("", WriteCertificate(ca_.Issue(spec), "no-expiry"));
  auto result = testsupport::Curl(Trusting({Url(port, "/")}));
  EXPECT_EQ(result.status, 200u) << result.err;
  // Nor does the end of validity come at once.
  ASSERT_EQ(servers_.back().wait_for(2s), std::future_status::timeout) << servers_.back().get().Message();
  EXPECT_TRUE(Accepts(port));
}

TEST_F(ListenerTest, StopsAtTheEndOfValidityAfterOpenRequests) {
  // Valid for only 4 more seconds, so the listener reaches the end of validity during the test.
  auto issued = ServerCertificate(ca_, 4s);
  auto end = std::chrono::system_clock::from_time_t(0);
  {
    std::tm tm{};
    // The end is read back from the issued certificate itself, so the handler's wait is timed from
    // the real notAfter.
    ASN1_TIME_to_tm(X509_get0_notAfter(issued.cert.get()), &tm);
    end = std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  // A request under way when the time comes is answered before the listener ends.
  auto slow = [end](httpserver::Request) -> asio::awaitable<httpserver::Response> {
    // Waits until 1.5s past the certificate's end, carrying the system-clock gap over to the
    // steady clock.
    asio::steady_timer wait(co_await asio::this_coro::executor,
                            std::chrono::steady_clock::now() + (end - std::chrono::system_clock::now()) + 1500ms);
    co_await wait.async_wait(asio::use_awaitable);
    co_return httpserver::Response{200, {}, "late"};
  };
  auto files = WriteCertificate(issued, "short");
  configtest::LoadConfig("");
  unsigned short port = FreeLoopbackPort();
  auto stopped = Start("127.0.0.1:" + std::to_string(port), files, slow);
  ASSERT_TRUE(WaitAccepting(port, stopped));
  // The request runs on another thread while this one waits for the listener to stop.
  auto answered = std::async(std::launch::async, [&] { return testsupport::Curl(Trusting({Url(port, "/")})); });
  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready);
  auto result = answered.get();
  EXPECT_EQ(result.body, "late") << result.err;
  std::string text = stopped.get().Message();
  // The message gives the end in UTC as date and time, followed by the closing notice.
  EXPECT_THAT(text, testing::MatchesRegex("certificate '" + files.cert +
                                          "' has expired [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          "\\+0000 UTC, https server closed"));
  // Once stopped, the port no longer accepts connections.
  EXPECT_FALSE(Accepts(port));
}

// A request that outlasts the shutdown's grace is cut off, and the listener ends.
TEST_F(ListenerTest, ShutdownClosesWhatOutlastsTheGrace) {
  auto hang = [](httpserver::Request) -> asio::awaitable<httpserver::Response> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return httpserver::Response{200, {}, "never"};
  };
  httpserver::Limits limits;
  // A grace of 1s after the 3s certificate has run out.
  limits.shutdownGrace = 1s;
  configtest::LoadConfig("");
  auto files = WriteCertificate(ServerCertificate(ca_, 3s), "brief");
  unsigned short port = FreeLoopbackPort();
  auto stopped = Start("127.0.0.1:" + std::to_string(port), files, hang, limits);
  ASSERT_TRUE(WaitAccepting(port, stopped));
  std::vector<std::future<testsupport::CurlResult>> clients;
  for (const char* version : {"--http1.1", "--http2"}) {
    // One hanging request per protocol, each allowed 20s by curl, well beyond when the listener is
    // expected to end.
    clients.push_back(std::async(std::launch::async, [this, port, version] {
      return testsupport::Curl(Trusting({version, Url(port, "/")}), 20s);
    }));
  }
  // The listener must end within 10s even though its handlers wait an hour.
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "still draining";
  EXPECT_THAT(stopped.get().Message(), HasSubstr("has expired"));
  for (auto& client : clients) {
    auto result = client.get();
    // Cut off without an answer: curl fails and sees no status.
    EXPECT_NE(result.exit, 0);
    EXPECT_EQ(result.status, 0u) << result.body;
  }
}

}  // namespace
