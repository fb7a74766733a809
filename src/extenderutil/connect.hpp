#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "extenderutil/client_connection.hpp"
#include "extenderutil/supervisor_clock.hpp"
#include "haresolver/resolver.hpp"

namespace extenderutil {

// One supervised server service.
struct ClientConnectParameters {
  // Null without HA.
  std::shared_ptr<haresolver::Resolver> Resolver;
  // Between HA resolutions; used only with a resolver.
  std::chrono::seconds CookieRefreshInterval{0};
  std::shared_ptr<ClientConnectionFactory> Factory;
  // The service name under which HA instances are filed in the registry.
  std::string Protocol;
};

// Where a supervisor runs and the clock it goes by.
struct SupervisorRuntime {
  boost::asio::any_io_executor Executor;
  std::shared_ptr<extenderutil::Clock> Clock;
};

// Starts one supervisor per parameter set on the process's io context; returns at once.
void Connect(const std::vector<ClientConnectParameters>& list);

// Starts one supervisor, with its status reporter, for the life of the runtime.
void StartSupervisor(ClientConnectParameters params, SupervisorRuntime runtime);

}  // namespace extenderutil
