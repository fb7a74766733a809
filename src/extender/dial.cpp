#include "extender/dial.hpp"

#include <boost/asio/this_coro.hpp>

#include "extender/client.hpp"
#include "extender/dial_reply.hpp"
#include "extender/target_connection.hpp"
#include "extender/tcp_relay.hpp"
#include "extender/udp_relay.hpp"
#include "logging/logging.hpp"
#include "misc/policy/target_subnets.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {
namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;

bool KeptInSegment(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':                        // unreserved
    case '$': case '&': case '+': case ':': case '=': case '@':   // allowed inside a segment
      return true;
    default:
      return false;
  }
}

// Answers the dial with the failure; a reply that cannot be sent is logged.
asio::awaitable<void> report(Client& client, const proto::DialRequest& request, const errors::Error& err) {
  if (auto sendErr = co_await sendDialStatus(client, request.ID, err.Message())) logging::Errorf(sendErr.Message());
}

asio::awaitable<void> reportConnectFailure(Client& client, const proto::DialRequest& request, const errors::Error& err) {
  logging::Errorf("Connection[%s]: connect to target %s/%s failed: %v", request.ID, request.Network, request.Address, err);
  co_await report(client, request, err);
}

}  // namespace

std::string DataConnectionURL(std::string_view baseURL, std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(baseURL);
  url += '/';
  for (unsigned char c : id) {
    if (KeptInSegment(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

namespace {

// Policy, the record, and for TCP the target connection. None after a reported failure.
asio::awaitable<std::shared_ptr<clientTargetConnection>> prepareTarget(std::shared_ptr<Client> client,
                                                                       const proto::DialRequest& request, bool carrier) {
  Client& c = *client;
  if (auto err = co_await misc::isConnectionToTargetHostAllowed(request.Address, carrier, c.AllowedSubnets())) {
    co_await reportConnectFailure(c, request, err);
    co_return nullptr;
  }
  if (request.Network != "tcp" && request.Network != "udp") {
    auto unsupported = textfmt::Errorf("unsupported network %s", request.Network);
    co_await reportConnectFailure(c, request, unsupported);
    co_return nullptr;
  }
  auto record = std::make_shared<clientTargetConnection>(client, request.ID, request.Network, request.Address,
                                                         co_await asio::this_coro::executor);
  if (auto err = c.addTargetConnection(record)) {
    co_await reportConnectFailure(c, request, err);
    co_return nullptr;
  }
  if (request.Network == "tcp") {
    if (auto err = co_await connectTargetTCP(record)) {
      co_await record->Close();
      co_await reportConnectFailure(c, request, err);
      co_return nullptr;
    }
  }
  co_return record;
}

// The data connection, registered; false after a reported failure.
asio::awaitable<bool> openDataConnection(clientTargetConnection& record, const proto::DialRequest& request) {
  Client& c = *record.client;
  std::string url = DataConnectionURL(c.Params().BaseURL, request.ID);
  logging::Infof("Connection[%s]: connect to server %s", request.ID, url);
  auto [connection, dialErr] = co_await c.Dialer().DialWebSocket(url, c.getSessionCookieHeader());
  if (dialErr) {
    co_await record.Close();
    logging::Errorf("Connection[%s]: connect to server %s failed: %v", request.ID, url, dialErr);
    co_await report(c, request, dialErr);
    co_return false;
  }
  record.serverTrans = std::make_unique<extenderutil::ExtenderTransport>(
      wstransport::WsTransport::NewWsTransport(std::move(connection.ws)));
  logging::Infof("Connection[%s]: Authenticating...", request.ID);
  errors::Error err = co_await record.sendRegistration();
  if (!err) err = co_await record.receiveRegistrationReply();
  if (err) {
    co_await record.Close();
    logging::Errorf("Connection[%s]: Registration failed: %v", request.ID, err);
    co_await report(c, request, err);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::shared_ptr<clientTargetConnection>> continueProcessDialRequest(std::shared_ptr<Client> client,
                                                                                    proto::DialRequest request,
                                                                                    bool carrier) {
  logging::Infof("Connection[%s]: connect to target %s/%s", request.ID, request.Network, request.Address);
  auto record = co_await prepareTarget(client, request, carrier);
  if (!record || !co_await openDataConnection(*record, request)) co_return nullptr;
  Client& c = *client;
  errors::Error err;
  if (carrier) {
    err = co_await sendCarrierDialStatus(c, request.ID, "");
  } else {
    err = co_await sendDialStatus(c, request.ID, "");
  }
  if (err) {
    co_await record->Close();
    logging::Errorf(carrier ? "Connection[%s]: Carrier registration failed: %v" : "Connection[%s]: Registration failed: %v",
                    request.ID, err);
    co_return nullptr;
  }
  record->serverTrans->Ws().SetKeepalive(c.Params().WsKeepAliveInterval);
  logging::Infof("Connection[%s]: connected", request.ID);
  if (request.Network == "tcp") {
    startTCPRelay(record);
  } else {
    startUDPRelay(record);
  }
  co_return record;
}

asio::awaitable<void> processDialRequest(std::shared_ptr<Client> client, proto::DialRequest request) {
  co_await continueProcessDialRequest(std::move(client), std::move(request), false);
}

}  // namespace extender
