#include "containers/docker_version.hpp"

#include "childproc/run_child.hpp"
#include "containers/runtime_text.hpp"
#include "logging/logging.hpp"
#include "misc/files/files.hpp"
#include "net/runtime.hpp"

namespace containers {

boost::asio::awaitable<std::string> ResolveDockerVersion(std::string path, std::chrono::steady_clock::duration limit) {
  if (path.empty()) {
    logging::Errorf("Invalid docker binary path");
    co_return std::string{};
  }
  auto checking = net::OnBlockingPool([&path] { return misc::Exists(path).value; });
  if (!co_await std::move(checking)) {
    logging::Errorf("Docker/podman binary not found: %s", path);
    co_return std::string{};
  }
  childproc::Command command{path, {"version"}, limit};
  auto run = childproc::Run(std::move(command));
  childproc::Result result = co_await std::move(run);
  if (result.runErr) {
    logging::Errorf("%s", result.runErr);
    co_return std::string{};
  }
  co_return ParseDockerVersion(result.out);
}

}  // namespace containers
