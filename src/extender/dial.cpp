/*
 * Handles a dial request from the server. A dial counter guards admission; then the target is
 * checked against the IP filter and allowed subnets, a target connection record is added to the
 * client, and a TCP target is connected. Next a WebSocket data connection below the base URL is
 * opened and registered, and the dial is answered on the control connection before the TCP or UDP
 * relay starts. Every failure path counts a refusal reason; failures after a TCP connect attempt
 * or during data connection setup close the record before the dial is answered with the error
 * text.
 */
#include "extender/dial.hpp"

#include <boost/asio/this_coro.hpp>

#include "extender/client.hpp"
#include "extender/dial_reply.hpp"
#include "extender/target_address.hpp"
#include "extender/target_connection.hpp"
#include "extender/tcp_relay.hpp"
#include "extender/udp_relay.hpp"
#include "logging/logging.hpp"
#include "metrics/registry.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"
#include "wstransport/wstransport.hpp"

namespace extender {
namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;
using metrics::DialRefusal;

// Letters, digits and the listed punctuation pass unescaped; characters such as '/', '%', '?', '#'
// and space are escaped, so an ID cannot add a segment or start a query.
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

// Counts the failure and answers the dial with it; a reply that cannot be sent is logged.
asio::awaitable<void> report(Client& client, const proto::DialRequest& request, const errors::Error& err,
                             DialRefusal reason) {
  // The refusal is counted before sending, so it is recorded even when the reply cannot go out.
  metrics::Process().CountRefusal(reason);
  if (auto sendErr = co_await sendDialStatus(client, request.ID, err.Message())) logging::Errorf(sendErr.Message());
}

asio::awaitable<void> reportConnectFailure(Client& client, const proto::DialRequest& request, const errors::Error& err,
                                           DialRefusal reason) {
  // Every logged value goes through Clip, including the server-supplied ID, network and address.
  logging::Errorf("Connection[%s]: connect to target %s/%s failed: %v", textfmt::Clip(request.ID),
                  textfmt::Clip(request.Network), textfmt::Clip(request.Address), textfmt::Clip(err.Message()));
  co_await report(client, request, err, reason);
}

// Counts the dial as under way for as long as it lives.
class DialInProgress {
 public:
  // beginDial decides admission; the destructor calls endDial only when beginDial counted the
  // dial, so a refused dial never lowers the count.
  explicit DialInProgress(Client& client) : client_(client), counted_(client.beginDial()) {}
  ~DialInProgress() {
    if (counted_) client_.endDial();
  }
  // Not copyable: a copy would call endDial a second time.
  DialInProgress(const DialInProgress&) = delete;
  DialInProgress& operator=(const DialInProgress&) = delete;
  explicit operator bool() const { return counted_; }

 private:
  Client& client_;
  bool counted_;
};

}  // namespace

std::string DataConnectionURL(std::string_view baseURL, std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(baseURL);
  url += '/';
  // Each escaped byte becomes '%' and two upper-case hex digits, high nibble first: the ID "a b/c"
  // gives the base URL + "/a%20b%2Fc".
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
  // The comparison is exact, so "TCP" or "tcp4" is refused with DialRefusal::Network.
  if (request.Network != "tcp" && request.Network != "udp") {
    co_await reportConnectFailure(c, request, textfmt::Errorf("unsupported network %s", request.Network),
                                  DialRefusal::Network);
    co_return nullptr;
  }
  // Web-application dials go to the agent's own containers: no subnet test.
  TargetPolicy policy{c.IPFilter(), carrier ? std::vector<std::string>{} : c.AllowedSubnets()};
  // One lookup: the addresses connected to are the ones that were checked. A UDP relay looks
  // its target up for each peer; here it needs one only for the subnet test.
  std::vector<asio::ip::tcp::endpoint> endpoints;
  errors::Error refusal;
  // With an empty subnet list (every carrier dial, or none configured) a UDP target is not looked
  // up or checked here at all, so an unresolvable UDP name is not refused at this point.
  if (request.Network == "tcp") {
    auto resolved = co_await resolveAllowedTarget<asio::ip::tcp>(c.NameResolver(), policy, request.Network,
                                                                  request.Address);
    endpoints = std::move(resolved.value);
    refusal = resolved.err;
  } else if (!policy.allowedSubnets.empty()) {
    refusal = (co_await resolveAllowedTarget<asio::ip::udp>(c.NameResolver(), policy, request.Network,
                                                            request.Address)).err;
  }
  if (refusal) {
    co_await reportConnectFailure(c, request, refusal, DialRefusal::Target);
    co_return nullptr;
  }
  // The record takes the coroutine's current executor and the subnet list moved out of policy;
  // policy is not used after this.
  auto record = std::make_shared<clientTargetConnection>(client, request.ID, request.Network, request.Address,
                                                         co_await asio::this_coro::executor,
                                                         std::move(policy.allowedSubnets));
  // Unlike the TCP connect and data connection failures below, this path does not Close the
  // record.
  if (auto err = c.addTargetConnection(record)) {
    co_await reportConnectFailure(c, request, err, DialRefusal::Admission);
    co_return nullptr;
  }
  if (request.Network == "tcp") {
    if (auto err = co_await connectTargetTCP(record, std::move(endpoints))) {
      // The record is closed before the failure is answered, so the server hears of it only after
      // the client has dropped the record.
      co_await record->Close();
      co_await reportConnectFailure(c, request, err, DialRefusal::TargetConnect);
      co_return nullptr;
    }
  }
  co_return record;
}

// The data connection, registered; false after a reported failure.
asio::awaitable<bool> openDataConnection(clientTargetConnection& record, const proto::DialRequest& request) {
  Client& c = *record.client;
  std::string url = DataConnectionURL(c.Params().BaseURL, request.ID);
  logging::Infof("Connection[%s]: connect to server %s", record.logId, textfmt::Clip(url));
  // The WebSocket dial carries the session cookie header and runs on the record's strand.
  auto [connection, dialErr] = co_await c.Dialer().DialWebSocket(url, c.getSessionCookieHeader(), record.strand);
  if (dialErr) {
    co_await record.Close();
    logging::Errorf("Connection[%s]: connect to server %s failed: %v", record.logId, textfmt::Clip(url),
                    textfmt::Clip(dialErr.Message()));
    co_await report(c, request, dialErr, DialRefusal::DataConnection);
    co_return false;
  }
  auto ws = wstransport::WsTransport::NewWsTransport(std::move(connection.ws));
  // Messages read from the server are capped at kMaxDataMessageBytes before the transport is
  // wrapped and stored in the record.
  ws->SetReadMessageMax(kMaxDataMessageBytes);
  record.serverTrans = std::make_unique<extenderutil::ExtenderTransport>(std::move(ws));
  logging::Infof("Connection[%s]: Authenticating...", record.logId);
  errors::Error err = co_await record.sendRegistration();
  // The registration reply is only awaited when sending the registration worked; either error
  // takes the same failure path.
  if (!err) err = co_await record.receiveRegistrationReply();
  if (err) {
    co_await record.Close();
    logging::Errorf("Connection[%s]: Registration failed: %v", record.logId, textfmt::Clip(err.Message()));
    co_await report(c, request, err, DialRefusal::Registration);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::shared_ptr<clientTargetConnection>> continueProcessDialRequest(std::shared_ptr<Client> client,
                                                                                    proto::DialRequest request,
                                                                                    bool carrier) {
  logging::Infof("Connection[%s]: connect to target %s/%s", textfmt::Clip(request.ID), textfmt::Clip(request.Network),
                 textfmt::Clip(request.Address));
  metrics::Process().CountDial();
  // The guard lives until this coroutine returns, so the dial counts as in progress through the
  // target checks, the data connection setup and the reply, until the relay has been started.
  DialInProgress counted(*client);
  if (!counted) {
    co_await reportConnectFailure(*client, request, errors::New("too many dials in progress"), DialRefusal::Busy);
    co_return nullptr;
  }
  auto record = co_await prepareTarget(client, request, carrier);
  // Both helpers have already answered and counted their own failures, so nothing more is sent
  // here.
  if (!record || !co_await openDataConnection(*record, request)) co_return nullptr;
  Client& c = *client;
  errors::Error err;
  // Success is answered with an empty status: CarrierDialReply for carrier dials, DialReply for
  // the others.
  if (carrier) {
    err = co_await sendCarrierDialStatus(c, request.ID, "");
  } else {
    err = co_await sendDialStatus(c, request.ID, "");
  }
  // A reply that cannot be sent cannot be answered either, so the failure is only counted, the
  // record closed and the error logged.
  if (err) {
    metrics::Process().CountRefusal(DialRefusal::Reply);
    co_await record->Close();
    logging::Errorf(carrier ? "Connection[%s]: Carrier registration failed: %v" : "Connection[%s]: Registration failed: %v",
                    record->logId, err);
    co_return nullptr;
  }
  // Keepalive is set only once the dial has been answered.
  record->serverTrans->Ws().SetKeepalive(c.Params().WsKeepAliveInterval);
  logging::Infof("Connection[%s]: connected", record->logId);
  // Any network other than tcp or udp was refused in prepareTarget, so the else branch is UDP.
  if (request.Network == "tcp") {
    startTCPRelay(record);
  } else {
    startUDPRelay(record);
  }
  co_return record;
}

// Plain dials are never carrier dials; the returned record is discarded.
asio::awaitable<void> processDialRequest(std::shared_ptr<Client> client, proto::DialRequest request) {
  co_await continueProcessDialRequest(std::move(client), std::move(request), false);
}

}  // namespace extender
