/*
 * Chooses the status a new connection reports at start-up from two marker files in the upgrades
 * directory, and stamps its text with the local time. startReport checks the upgraded marker
 * first, so when both markers exist it removes and reports only that one and leaves the
 * rolled-back marker for a later start. localTimestamp formats the time in RFC 3339 with the zone
 * offset.
 */
#include "program/start_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "logging/logging.hpp"
#include "program/variant.hpp"
#include "textfmt/textfmt.hpp"
#include "version/version.hpp"

namespace program {
namespace {

// Any stat failure counts as absent, not only a missing file.
bool exists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// The report goes out whether or not the marker can be removed.
void removeMarker(std::string_view path) {
  // If the unlink fails the marker stays, so the next start finds it and reports the same outcome
  // again.
  if (::unlink(std::string(path).c_str()) != 0) {
    logging::Errorf("Failed to remove %s: %s", path, std::strerror(errno));
  }
}

}  // namespace

std::string localTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is the zone's offset east of UTC in seconds, daylight saving included.
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text) + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  // Example: an offset of -19800 gives sign '-', 19800 / 3600 = 5 hours and 1800 / 60 = 30
  // minutes, so the text ends in "-05:30"; 3600 gives "+01:00".
  return textfmt::Sprintf("%s%s%02d:%02d", text, std::string(1, sign), offset / 3600, offset % 3600 / 60);
}

StartReport startReport(std::chrono::system_clock::time_point now) {
  std::string at = localTimestamp(now);
  // An upgrade marker wins over a rollback marker; with neither, the report is a plain start.
  if (exists(kUpgradedMarker)) {
    removeMarker(kUpgradedMarker);
    return {extender::StatusKind::Success,
            textfmt::Sprintf("%s upgraded to v%s at %s", DisplayName(), version::Version, at)};
  }
  if (!exists(kRolledBackMarker)) {
    return {extender::StatusKind::Update, textfmt::Sprintf("%s v%s started at %s", DisplayName(), version::Version, at)};
  }
  removeMarker(kRolledBackMarker);
  return {extender::StatusKind::RolledBack,
          textfmt::Sprintf("Upgrade failed. %s rolled back to version v%s at %s", DisplayName(), version::Version, at)};
}

}  // namespace program
