#include <filesystem>
#include <string>

#include "childproc/run_child.hpp"
#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"
#include "upgrade/package_checks.hpp"

namespace upgrade {

errors::Error VerifyDigestsAndSignature(const RpmReader& reader) {
  logging::Infof("Verifying rpm package integrity");
  logging::Debugf("Using rpm --checksig for verification");
  // The tool reads the sealed bytes the unpacking reads, never the file, which others may replace.
  childproc::Command command{"rpm",
                             {"-v", "--checksig", "/proc/self/fd/" + std::to_string(childproc::kPassedFd)},
                             std::chrono::seconds(5),
                             true,
                             reader.content.fd()};
  // Runs on a pool thread with the rest of the package checks, never on an io thread.
  childproc::Result run = childproc::RunToEnd(std::move(command));
  logging::ZETTrace(3, "Stdout: %s", run.out);
  logging::ZETTrace(3, "Stderr: %s", run.err);
  if (!run.err.empty()) {
    logging::Errorf("%s", run.err);
    return textfmt::Errorf("Failed to verify file %s", std::filesystem::path(reader.GetFileName()).filename().string());
  }
  if (run.runErr) logging::Errorf("%s", run.runErr);
  logging::Debugf("Exit code: %d", run.exitCode);
  if (run.exitCode != 0 || run.runErr) return errors::New("Signature check failed");
  logging::Infof("No errors found");
  return {};
}

}  // namespace upgrade
