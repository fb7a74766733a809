#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process/run_process.hpp"

// The HTTP clients of the tests: curl, and nghttp2's nghttp and h2load, run as the hosts of a
// network would run them.
namespace testsupport {

// The environment without proxy settings, which would send loopback requests elsewhere.
inline std::vector<std::string> ClientEnvironment() {
  return EnvironmentWithout({"http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY=",
                             "no_proxy=", "NO_PROXY="});
}

struct CurlResult {
  int exit = -1;
  unsigned status = 0;
  std::string version;  // "1.1" or "2"
  std::string body;
  std::string err;
};

// curl with `args` (the URL among them), quiet except for its errors.
inline CurlResult Curl(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  static constexpr const char* kTrailer = "\n@@status ";
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-w", std::string(kTrailer) + "%{http_code} %{http_version}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = RunProcess(argv, ClientEnvironment(), timeout);
  CurlResult result;
  result.exit = run.status;
  result.err = run.err;
  auto at = run.out.rfind(kTrailer);
  if (at == std::string::npos) return result;
  result.body = run.out.substr(0, at);
  std::string trailer = run.out.substr(at + std::string(kTrailer).size());
  result.status = static_cast<unsigned>(std::stoul(trailer));
  result.version = trailer.substr(trailer.find(' ') + 1);
  return result;
}

}  // namespace testsupport
