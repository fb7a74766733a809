/*
 * Runs start-up from the command line to the retry loop: parses options, answers -version and
 * -help, picks the configuration file from -config or the variant's default, then sets up logging,
 * syslog and the watchdog. startServer is then called over and over until it returns no error,
 * sleeping the retry interval between tries and reporting each failure to the service manager. The
 * ServiceManager link must be taken before the queued log sink starts its thread.
 */
#include "program/startup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "logging/queued_sink.hpp"
#include "logging/sink.hpp"
#include "program/filter_path.hpp"
#include "program/options.hpp"
#include "program/service_manager.hpp"
#include "program/usage.hpp"
#include "program/variant.hpp"
#include "program/watchdog.hpp"
#include "rsyslog/events.hpp"
#include "rsyslog/setup.hpp"
#include "textfmt/textfmt.hpp"
#include "version/version.hpp"

namespace program {
namespace {

constexpr std::int64_t kDefaultRetrySeconds = 300;

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string defaultHint() {
  return IsCarrier() ? "Please download the config file from Morvane admin UI Administration/Deployment/Deploy Morvane Web Access Gateways\n"
                     : "Please download the config file from Morvane admin UI Administration/Deployment/Deploy Morvane VPC/VPN Extenders\n";
}

struct ConfigChoice {
  std::string path;
  std::string name;
  std::string hint;  // what to tell when the file is missing
  bool refused = false;
};

ConfigChoice locateConfig(const std::string& configFlag) {
  // Without -config the file is named after the build variant in the fixed configuration
  // directory.
  ConfigLocation location{std::string(kConfigDirectory), IsCarrier() ? "carrier-config" : "extender-config"};
  std::string hint = defaultHint();
  bool refused = false;
  if (!configFlag.empty()) {
    if (IsCarrier()) logging::Debugf("Using alternate config file %s", configFlag);
    hint = textfmt::Sprintf("Please provide a valid %s configuration file when using the config flag\n", DisplayName());
    // On an error the filtered location is still taken, but the choice is marked refused so
    // start-up stops at the existence check.
    auto filtered = filterPath(configFlag);
    location = filtered.value;
    if (filtered.err) {
      logging::Errorf(filtered.err.Message());
      refused = true;
    }
  }
  // Example: a directory "/d" and the name "extender-config" give "/d/extender-config.toml".
  return {textfmt::Sprintf("%s/%s.toml", location.directory, location.name), location.name, hint, refused};
}

// Zero, a negative value or an absent key all fall back to 300 seconds.
std::int64_t retryInterval() {
  std::int64_t seconds = config::GetIntWithDefault("retry_interval", 0);
  if (seconds > 0) return seconds;
  logging::Infof("retry_interval is not set, using default: %d seconds.", kDefaultRetrySeconds);
  return kDefaultRetrySeconds;
}

}  // namespace

int Run(int argc, char** argv, const StartServerFn& startServer) {
  // The level is forced to INFO only when ZET_LOG_LEVEL is unset or empty; otherwise the logger
  // keeps what it chose.
  if (const char* level = std::getenv("ZET_LOG_LEVEL"); !level || !*level) logging::SetLoggingLevel("INFO");

  std::string argv0 = argc > 0 ? argv[0] : "";
  // argv[0] is skipped; std::min keeps both bounds at argv when argc is 0.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto [options, parsed] = ParseOptions(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::HelpRequested:
      writeStdout(Usage(argv0));
      return 0;
    case FlagSet::Outcome::Failed:
      std::fprintf(stderr, "%s\n", parsed.error.c_str());
      writeStdout(Usage(argv0));
      // A parse error prints the message, then the usage, and exits with status 2.
      return 2;
    case FlagSet::Outcome::Parsed:
      break;
  }

  // With both commands the message is printed but start-up goes on, and -help keeps its parsed
  // value.
  if (options.run && options.registerMode) {
    writeStdout("only specify -register or -run\n");
  } else if (options.run || options.registerMode) {
    // A command overrides -help, so "-run -help" starts the server.
    options.help = false;
  }

  if (options.version || options.v) {
    writeStdout(textfmt::Sprintf("%s\nVersion %s (%s)\nBuild date %s\nCopyright (c) Morvane. All rights reserved.\n",
                                 DisplayName(), version::Version, version::GitVersion, version::BuildDate));
    return 0;
  }
  // Without -run or -register this path is also taken when -help was given, and exits with status
  // 1.
  if (options.help) {
    writeStdout(Usage(argv0));
    return 1;
  }

  logging::Infof("Version %s (%s)\nBuild date %s\n", version::Version, version::GitVersion, version::BuildDate);
  ConfigChoice choice = locateConfig(options.config);
  struct stat st;
  // A refused -config ends here even if a file "/.toml" happens to exist.
  if (choice.refused || ::stat(choice.path.c_str(), &st) != 0) {
    // Fatalf ends the process, so nothing below runs without a configuration file.
    logging::Fatalf("File `%s` is missing.\n%s", choice.path, choice.hint);
  }

  logging::SetServiceName(IsCarrier() ? "MORVANE-CARRIER" : "MORVANE-EXTENDER");
  logging::Infof(IsCarrier() ? "Starting Morvane Carrier.." : "Starting Morvane Zirovize..");
  // While this is the only thread (the log's writer starts next): the service manager's variables
  // are taken out of the environment.
  ServiceManagerLink& serviceManager = ServiceManager();

  // Syslog forwarding is set up only when settings come back for this configuration name; log
  // lines then go through a queue to the event writer.
  if (auto syslog = config::ReadSettings({choice.name})) {
    logging::SetSink(std::make_shared<logging::QueuedSink>(std::make_shared<rsyslog::EventSink>()));
    rsyslog::Setup(*syslog);
  }

  std::int64_t interval = retryInterval();
  // The watchdog runs only for a positive -exit-on-failures-after value.
  if (options.exitOnFailuresAfter > 0) StartWatchdog(options.exitOnFailuresAfter);

  // The loop ends only when startServer returns no error; each failure sleeps the full interval
  // before the next try.
  while (auto err = startServer(options.registerMode)) {
    logging::Errorf("error while trying to start the extender: %v", err);
    logging::Infof("retrying in %d seconds", interval);
    serviceManager.Starting(textfmt::Sprintf("Start failed; retrying in %d seconds", interval));
    std::this_thread::sleep_for(std::chrono::seconds(interval));
  }
  return 0;
}

}  // namespace program
