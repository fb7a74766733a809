#include "containers/images_in_use.hpp"

#include <openssl/ssl.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"

namespace containers {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::experimental::awaitable_operators::operator||;
using ApiResponse = http::response<http::string_body>;

constexpr auto kApiTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxApiAnswer = 16 << 20;

struct TcpAddress {
  std::string host;
  std::string port;
};

// Where the API listens, how to speak to it and which version it speaks; fixed once made.
struct ApiClient {
  std::variant<asio::local::stream_protocol::endpoint, TcpAddress> address;
  std::shared_ptr<ssl::context> tls;  // over TCP only; none: plain HTTP
  bool verifyPeer = false;
  std::string version;  // empty: asked for on every use
};

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The CA, certificate and key files of the certificate directory. Blocking, but only once.
errors::Result<std::shared_ptr<ssl::context>> tlsFromDirectory(const std::string& dir) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  context->load_verify_file(dir + "/ca.pem", ec);
  if (ec) return textfmt::Errorf("could not read CA certificate %q: %s", dir + "/ca.pem", ec.message());
  context->use_certificate_chain_file(dir + "/cert.pem", ec);
  if (!ec) context->use_private_key_file(dir + "/key.pem", ssl::context::pem, ec);
  if (ec) return textfmt::Errorf("could not load X509 key pair from %q: %s", dir, ec.message());
  return context;
}

errors::Result<ApiClient> newApiClient(const DockerApiSettings& settings) {
  const std::string& host = settings.host;
  ApiClient client;
  client.version = settings.apiVersion;
  if (host.starts_with("unix://")) {
    std::string path = host.substr(7);
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
      return textfmt::Errorf("unable to parse docker host `%s`", host);
    }
    client.address = asio::local::stream_protocol::endpoint(path);
    return client;
  }
  if (!host.starts_with("tcp://")) return textfmt::Errorf("unable to parse docker host `%s`", host);
  std::string hostPort = host.substr(6);
  if (!hostPort.empty() && hostPort.back() == '/') hostPort.pop_back();
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) {
    return textfmt::Errorf("unable to parse docker host `%s`", host);
  }
  std::string name = hostPort.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  client.address = TcpAddress{name, hostPort.substr(colon + 1)};
  if (!settings.certPath.empty()) {
    auto [context, err] = tlsFromDirectory(settings.certPath);
    if (err) return err;
    client.tls = std::move(context);
    client.verifyPeer = settings.tlsVerify;
  }
  return client;
}

struct ApiClientSlot {
  std::mutex m;
  std::optional<ApiClient> client;
};

errors::Result<ApiClient> sharedApiClient() {
  static ApiClientSlot* slot = new ApiClientSlot;
  std::lock_guard lock(slot->m);
  if (!slot->client) {
    auto made = newApiClient(DockerApiSettingsFromEnvironment());
    if (made.err) return made.err;
    slot->client = std::move(made.value);
  }
  return *slot->client;
}

template <class Stream>
asio::awaitable<errors::Result<ApiResponse>> exchange(Stream& stream, std::string target) {
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "docker");
  auto [writeErr, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (writeErr) co_return errors::New(writeErr.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxApiAnswer);
  auto [readErr, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (readErr) co_return errors::New(readErr.message());
  co_return parser.release();
}

asio::awaitable<errors::Result<ApiResponse>> tcpRequest(ApiClient client, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  const TcpAddress& at = std::get<TcpAddress>(client.address);
  asio::ip::tcp::resolver resolver(ex);
  auto [resolveErr, endpoints] = co_await resolver.async_resolve(at.host, at.port, asio::as_tuple(asio::use_awaitable));
  if (resolveErr) co_return errors::New(resolveErr.message());
  if (!client.tls) {
    asio::ip::tcp::socket socket(ex);
    auto [ec, connected] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New(ec.message());
    auto asking = exchange(socket, std::move(target));
    co_return co_await std::move(asking);
  }
  ssl::stream<asio::ip::tcp::socket> stream(ex, *client.tls);
  auto [ec, connected] =
      co_await asio::async_connect(stream.next_layer(), endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errors::New(ec.message());
  SSL_set_tlsext_host_name(stream.native_handle(), at.host.c_str());
  stream.set_verify_mode(client.verifyPeer ? ssl::verify_peer : ssl::verify_none);
  if (client.verifyPeer) stream.set_verify_callback(ssl::host_name_verification(at.host));
  auto [handshakeErr] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshakeErr) co_return errors::New(handshakeErr.message());
  auto asking = exchange(stream, std::move(target));
  co_return co_await std::move(asking);
}

// One request on a connection of its own.
asio::awaitable<errors::Result<ApiResponse>> apiRequest(ApiClient client, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  if (auto* path = std::get_if<asio::local::stream_protocol::endpoint>(&client.address)) {
    asio::local::stream_protocol::socket socket(ex);
    auto [ec] = co_await socket.async_connect(*path, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New(ec.message());
    auto asking = exchange(socket, std::move(target));
    co_return co_await std::move(asking);
  }
  auto asking = tcpRequest(std::move(client), std::move(target));
  co_return co_await std::move(asking);
}

// The JSON list of running containers; the API's version is asked for first unless it is set.
asio::awaitable<errors::Result<std::string>> listRunningContainers(ApiClient client) {
  std::string version = client.version;
  if (version.empty()) {
    auto pinging = apiRequest(client, "/_ping");
    auto pinged = co_await std::move(pinging);
    if (pinged.err) co_return pinged.err;
    version = std::string(pinged.value["Api-Version"]);
    if (version.empty()) co_return errors::New("the runtime's API did not tell its version");
  }
  auto listing = apiRequest(client, "/v" + version + "/containers/json");
  auto listed = co_await std::move(listing);
  if (listed.err) co_return listed.err;
  if (listed.value.result_int() != 200) {
    co_return textfmt::Errorf("the runtime's API answered %d", listed.value.result_int());
  }
  co_return std::move(listed.value.body());
}

asio::awaitable<void> apiTimeout() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kApiTimeout);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

errors::Result<std::vector<std::string>> imagesOf(const std::string& listing) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(listing, ec);
  if (ec) return errors::New(ec.message());
  if (!parsed.is_array()) return errors::New("the container list is not a JSON array");
  std::set<std::string> images;
  for (const auto& container : parsed.as_array()) {
    const auto* object = container.if_object();
    const auto* image = object ? object->if_contains("Image") : nullptr;
    if (image && image->is_string()) images.emplace(image->as_string());
  }
  return std::vector<std::string>(images.begin(), images.end());
}

asio::awaitable<errors::Result<std::vector<std::string>>> imagesThrough(ApiClient client) {
  auto asking = listRunningContainers(std::move(client)) || apiTimeout();
  auto answer = co_await std::move(asking);
  if (answer.index() == 1) co_return errors::New("the runtime's API did not answer in time");
  auto& listing = std::get<0>(answer);
  if (listing.err) co_return listing.err;
  co_return imagesOf(listing.value);
}

}  // namespace

DockerApiSettings DockerApiSettingsFromEnvironment() {
  return {envOr("DOCKER_HOST", "unix:///var/run/docker.sock"), envOr("DOCKER_API_VERSION", ""),
          envOr("DOCKER_CERT_PATH", ""), !envOr("DOCKER_TLS_VERIFY", "").empty()};
}

asio::awaitable<errors::Result<std::vector<std::string>>> ListImagesInUse(DockerApiSettings settings) {
  auto [client, err] = newApiClient(settings);
  if (err) co_return err;
  auto listing = imagesThrough(std::move(client));
  co_return co_await std::move(listing);
}

asio::awaitable<std::vector<std::string>> getDockerImagesInUse() {
  auto [client, clientErr] = sharedApiClient();
  if (clientErr) {
    logging::Debugf("Failed to create docker client: %v", clientErr);
    co_return std::vector<std::string>{};
  }
  auto listing = imagesThrough(std::move(client));
  auto [images, err] = co_await std::move(listing);
  if (err) {
    logging::Debugf("Failed to get docker containers: %v", err);
    co_return std::vector<std::string>{};
  }
  co_return images;
}

}  // namespace containers
