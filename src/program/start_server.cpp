/*
 * Brings the server up from the main thread in a fixed order: allocator limits and io threads,
 * carrier preparation, client parameters, service parameters, a reachability check of the status
 * URL, and the certificate. Only then are handlers registered, connections started and the service
 * manager told the program is ready. Any error before that point returns to the caller, which may
 * call again, so each step runs again on every call. Coroutine steps run on the io threads while
 * the main thread blocks on their futures through awaitOnIo.
 */
#include "program/start_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <latch>

#include "config/config.hpp"
#include "extenderutil/cert_context.hpp"
#include "extenderutil/connect.hpp"
#include "extenderutil/server_status.hpp"
#include "heaptrim/allocator_thresholds.hpp"
#include "heaptrim/descriptor_states.hpp"
#include "heaptrim/heap_trimmer.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "program/base_parameters.hpp"
#include "program/carrier_setup.hpp"
#include "program/certificate_setup.hpp"
#include "program/deployment_server.hpp"
#include "program/io_watch.hpp"
#include "program/serve_metrics.hpp"
#include "program/service_manager.hpp"
#include "program/service_params.hpp"
#include "program/variant.hpp"

namespace program {
namespace {

constexpr int kReachabilityAttempts = 10;

// Runs a step on the io threads and waits for it here, on the main thread.
template <class T>
T awaitOnIo(boost::asio::awaitable<T> step) {
  // use_future stores a result or an exception thrown by the coroutine, and get() blocks this
  // thread until it is there, rethrowing any such exception here.
  return boost::asio::co_spawn(net::Io(), std::move(step), boost::asio::use_future).get();
}

errors::Result<ServiceParams> serviceParams(bool registerMode, const extender::ClientParameters& base) {
  // Register mode makes one registration and needs no HA instances.
  bool haMode = !registerMode && config::GetBool("enable_ha_mode");
  auto endpoints = config::GetStringSlice("morvane_instance_endpoints");
  // An explicit endpoint list takes precedence over the carrier or legacy parameters.
  if (!endpoints.empty()) return getExtenderParams(haMode, registerMode, endpoints, base);
  return getCarrierOrLegacyExtenderParams(haMode, registerMode, base);
}

errors::Error checkReachable(const std::string& statusURL) {
  extenderutil::ServerStatusCheck check;
  check.URL = statusURL;
  check.TrustAnchors = config::GetString("API_CA_CRT");
  check.InsecureSkipVerify = config::GetBoolWithDefault("tls.insecure_verify", false);
  check.Timeout = std::chrono::seconds(config::GetIntWithDefault("connectivity_check_timeout_sec", 0));
  check.Attempts = kReachabilityAttempts;
  return awaitOnIo(extenderutil::ServerStatus(std::move(check)));
}

void startDeploymentProxy() {
  if (!config::GetBoolWithDefault("morvane_deployment_proxy_enabled", false)) {
    logging::Infof("Proxying host deployment requests is disabled.");
    return;
  }
  auto certificates = extenderutil::GetCertContext();
  listenHostDeploymentRequests(certificates->CertFileName, certificates->KeyFileName);
}

}  // namespace

errors::Error startServer(bool registerMode) {
  heaptrim::SetAllocatorThresholds();
  net::StartIoThreads();
  WatchIoThreads();
  if (!registerMode) serveMetrics();
  std::string dockerVersion = IsCarrier() ? prepareCarrier(registerMode) : "";
  extender::ClientParameters base = baseClientParameters();
  base.DockerVersion = dockerVersion;
  // The descriptor states are sized from the relay limit before any connection is opened.
  heaptrim::ReserveDescriptorStates(net::Io(), heaptrim::DescriptorStatesFor(static_cast<std::size_t>(base.MaxRelays)));
  logging::Infof("Using config file %s", config::GetConfigFileName());

  // The parameter error is checked before the list, so an error is never mistaken for an empty
  // configuration.
  auto [services, paramsErr] = serviceParams(registerMode, base);
  if (paramsErr) return paramsErr;
  if (services.list.empty()) return errors::New("No clients are enabled in config file, exiting");

  // Reachability comes before the certificate, so an unreachable server never reaches certificate
  // preparation.
  if (auto err = checkReachable(services.statusURL)) return err;
  if (auto err = awaitOnIo(prepareCertificate())) return err;

  registerCarrierHandlers();
  extenderutil::Connect(services.list);
  heaptrim::StartHeapTrimmer();
  if (!IsCarrier()) startDeploymentProxy();
  ServiceManager().Ready();

  // The connections live in their supervisors' tasks from here on.
  std::latch forever(1);
  // Nothing counts the latch down, so this thread stays here and the return below is never
  // reached.
  forever.wait();
  return {};
}

}  // namespace program
