/*
 * Creates a connected, registered Client. It first checks that the trust anchor PEM yields a
 * certificate, then builds the target address filter, the UDP socket cache, the resolver and the
 * WebSocket dialer, and hands them all to the Client. It then dials the control connection and
 * runs registration on it as one request followed by one reply. The reply sets the client's
 * allowed subnets, and its certificate and CA when present, under connM_. A failed registration
 * closes the transport before the error is returned, and keepalive starts only after success.
 */
#include "extender/registration.hpp"

#include <openssl/x509_vfy.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/config.hpp"
#include "extender/client.hpp"
#include "extender/control_record.hpp"
#include "extender_protocol/messages.hpp"
#include "logging/logging.hpp"
#include "secsh/unmarshal.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/openssl_ptr.hpp"
#include "tlsbase/trust_anchors.hpp"
#include "version/version.hpp"

namespace extender {
namespace {

namespace proto = extender_protocol;
using ClientResult = errors::Result<std::shared_ptr<Client>>;

// True only when the PEM adds at least one certificate to a throwaway store, so an empty string or
// text without a certificate block is refused before anything is dialed.
bool HasPemCertificate(const std::string& pem) {
  tlsbase::X509StorePtr store(X509_STORE_new());
  return store && tlsbase::AddPemCertificates(store.get(), pem) > 0;
}

}  // namespace

boost::asio::awaitable<ClientResult> NewClient(ClientParameters params) {
  if (!HasPemCertificate(params.TrustAnchorCertificate)) {
    co_return ClientResult{nullptr, errors::New("Failed to parse Morvane trust anchor certificate")};
  }
  // An error from the filter settings ends NewClient before anything touches the network.
  auto [ipf, ipfErr] = misc::NewIPFilter(params.AllowLoopBackTarget, params.AllowLocalTarget, params.TargetBlacklist);
  if (ipfErr) co_return ClientResult{nullptr, ipfErr};
  auto cache = NewUdpSocketCache();
  // Target names, data connections and reconnects of this client share its limit on lookups.
  auto names = resolver::Resolver::New(co_await boost::asio::this_coro::executor);
  // Read from config rather than from params; the default leaves certificate checks on.
  bool insecure = config::GetBoolWithDefault("tls.insecure", false);
  if (insecure) {
    logging::Warningf("tls.insecure is set: the server's certificate is not checked, so anyone on the path can read "
                      "the client secret");
  }
  auto [dialer, dialerErr] = net::WsDialer::New({
      .trustAnchorPem = params.TrustAnchorCertificate,
      .insecure = insecure,
      .handshakeTimeout = params.WsHandshakeTimeout,
      .resolver = names,
  });
  if (dialerErr) co_return ClientResult{nullptr, dialerErr};

  // The params, dialer and resolver are moved into the Client here, so everything after this reads
  // them back through client->Params() and client->Dialer().
  std::shared_ptr<Client> client(new Client(Client::Parts{std::move(params), std::move(dialer), std::move(names),
                                                          std::move(ipf), CurrentDispatchTable(), std::move(cache)}));
  const ClientParameters& p = client->Params();
  logging::Debugf("Connection[control]: Connecting to %s", p.BaseURL);
  // The stored session cookie goes out with the handshake, and the cookies from the response are
  // saved once the transport is set up.
  auto [connection, dialErr] = co_await client->Dialer().DialWebSocket(p.BaseURL, client->getSessionCookieHeader());
  if (dialErr) co_return ClientResult{nullptr, dialErr};
  client->trans_ = std::make_unique<extenderutil::ExtenderTransport>(
      wstransport::WsTransport::NewWsTransport(std::move(connection.ws)));
  // The write timeout and the control-write limit are set before the first record, the
  // registration request, is written.
  client->trans_->Ws().SetWriteTimeout(p.ControlWriteTimeout);
  client->trans_->LimitControlWrites();
  client->updateSessionCookie(connection.cookies);

  logging::Infof("Connection[control]: Authenticating client version %s", version::Version);
  // The reply is awaited only if the request was written. Either failure closes the transport so
  // that a half-set-up connection is not left open.
  errors::Error err = co_await client->sendRegistration();
  if (!err) err = co_await client->receiveRegistrationReply();
  if (err) {
    co_await client->trans_->Close();
    co_return ClientResult{nullptr, err};
  }
  // Keepalive is turned on only for a connection whose registration succeeded.
  client->trans_->Ws().SetKeepalive(p.WsKeepAliveInterval);
  logging::Debugf("Connected to service %s at %s", p.ServiceIdentifier, p.BaseURL);
  co_return ClientResult{std::move(client), {}};
}

// Sends MSG_REGISTER with DialVersion, the client's ID, secret and CSR, the local host name and
// the build version. If the host name cannot be read, nothing is written.
boost::asio::awaitable<errors::Error> Client::sendRegistration() {
  boost::system::error_code ec;
  std::string hostname = boost::asio::ip::host_name(ec);
  if (ec) co_return textfmt::Errorf("failed resolve hostname: %w", errors::New(ec.message()));
  proto::RegistrationRequest_v3 request{proto::DialVersion, params_.ClientID, params_.ClientSecret, hostname,
                                        params_.Protocol,   params_.CSR,      version::Version};
  co_return co_await sendControlRecord(*trans_, proto::MSG_REGISTER, request, "Failed to", "registration request");
}

boost::asio::awaitable<errors::Error> Client::receiveRegistrationReply() {
  // Asks for the MSG_REGISTER_REPLY payload; any error from that read is returned as is.
  auto [payload, err] = co_await receiveReplyPayload(*trans_, proto::MSG_REGISTER_REPLY, "registration reply");
  if (err) co_return err;
  proto::RegistrationReply reply;
  if (auto decodeErr = secsh::Unmarshal(payload, reply)) {
    // The decoder's detail goes only to the debug log; the caller gets a fixed message.
    logging::Debugf("Failed to decode registration reply: %s", decodeErr);
    co_return errors::New("Failed to decode registration reply");
  }
  // Any version other than DialVersion is refused, whether older or newer.
  if (reply.Version != proto::DialVersion) {
    auto versionErr = textfmt::Errorf("Failed to decode registration reply: Unsupported protocol version %d", reply.Version);
    logging::Debugf(versionErr.Message());
    co_return versionErr;
  }
  if (!reply.Success) {
    // The message comes from the server, so it is clipped before it is logged and before it
    // becomes the returned error.
    std::string message = textfmt::Clip(reply.Message);
    logging::Debugf("Registration failed: %s", message);
    co_return errors::New(message);
  }
  std::lock_guard lock(connM_);
  // The subnets are replaced wholesale, even by an empty list.
  allowedSubnets_ = std::move(reply.Subnets);
  // The certificate and CA change only when a certificate arrives; a reply without one keeps the
  // previous pair.
  if (!reply.Cert.empty()) {
    cert_ = std::move(reply.Cert);
    ca_ = std::move(reply.CA);
  }
  co_return errors::Error{};
}

}  // namespace extender
