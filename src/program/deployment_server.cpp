/*
 * Reads the deployment proxy's listen address, endpoint, trust anchor and client credentials from
 * configuration. It then blocks the calling thread until the certificate and key files exist, and
 * starts the proxy as a detached coroutine on the shared io context.
 */
#include "program/deployment_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "config/config.hpp"
#include "deployproxy/deploy_server.hpp"
#include "extenderutil/cert_context.hpp"
#include "hostport/hostport.hpp"
#include "logging/logging.hpp"
#include "logging/sink.hpp"
#include "net/runtime.hpp"

namespace program {
namespace {

constexpr std::chrono::seconds kCertificateWait{5};

}  // namespace

void listenHostDeploymentRequests(const std::string& certFile, const std::string& keyFile) {
  deployproxy::DeployServerParams params;
  params.ListenAddress = config::GetString("host_deployment_listen_address");
  if (hostport::Parse(params.ListenAddress).port.empty()) {
    logging::Errorf("Invalid host_deployment_listen_address");
    logging::ExitProcess(1);
  }
  params.CertFile = certFile;
  params.KeyFile = keyFile;
  params.APIEndPoint = config::GetString("morvane_public_endpoint");
  params.APITrustAnchor = config::GetString("API_CA_CRT");
  params.ClientID = config::GetString("auth_credentials_client_id");
  params.ClientSecret = config::GetString("auth_credentials_client_secret");

  // The server connections, already running, bring the certificate; this thread is the main
  // one, which has nothing else to do meanwhile.
  for (bool first = true; !extenderutil::checkIfHTTPSCertificatesExist(certFile, keyFile); first = false) {
    // The wait message is logged once, on the first missed check, and not again every 5 seconds.
    if (first) logging::Infof("Waiting for tls certificate...");
    std::this_thread::sleep_for(kCertificateWait);
  }
  // Detached: errors from the proxy never reach this caller, and this function returns right after
  // the spawn.
  boost::asio::co_spawn(net::Io(), deployproxy::NewDeployServer(std::move(params)), boost::asio::detached);
}

}  // namespace program
