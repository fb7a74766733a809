#include "containers/run_docker.hpp"

#include "childproc/run_child.hpp"
#include "logging/logging.hpp"
#include "misc/files/files.hpp"
#include "net/runtime.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace containers {

boost::asio::awaitable<DockerOutput> runDocker(RuntimeSettings settings, bool mustSucceed,
                                               std::vector<std::string> args) {
  const std::string& path = settings.DockerBinaryPath;
  auto checking = net::OnBlockingPool([&path] { return misc::Exists(path).value; });
  if (!co_await std::move(checking)) {
    co_return DockerOutput{textfmt::Errorf("Docker command '%s' is missing", path), {}, {}};
  }
  logging::Infof("Running command '%s: %v'", path, args);
  childproc::Command command{path, std::move(args), settings.CommandLimit};
  auto run = childproc::Run(std::move(command));
  childproc::Result result = co_await std::move(run);
  if (!result.runErr) {
    logging::Debugf("out:\n%s", textfmt::Clip(result.out, 4096));
    co_return DockerOutput{{}, std::move(result.out), {}};
  }
  if (mustSucceed) {
    logging::Errorf("cmd.Run() failed with %s: %s", result.runErr, textfmt::Clip(result.err, 4096));
    co_return DockerOutput{result.runErr, {}, std::move(result.err)};
  }
  logging::Warningf("Command failed, but will continue");
  co_return DockerOutput{{}, {}, std::move(result.err)};
}

}  // namespace containers
