/*
 * Checks syslogconn's two timestamp forms, both in the process's local time zone. One is RFC 3339
 * with a numeric offset or Z, the other the syslog stamp whose day is padded with a space. For
 * each case the TimeZone guard sets TZ and restores it afterwards.
 */
#include "syslogconn/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Uses timegm, so the instants the tests expect do not depend on whatever local zone is set.
std::chrono::system_clock::time_point Utc(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Sets the local time zone for one test.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Keeps any previous TZ for the destructor to restore. tzset after each change makes the
    // local-time conversions see the new zone.
    if (const char* old = std::getenv("TZ")) saved_ = old, hadOne_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (hadOne_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string saved_;
  bool hadOne_ = false;
};

}  // namespace

TEST(Timestamp, LocalTimeWithItsOffset) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* rfc3339;
    const char* stamp;
  } cases[] = {
      {"UTC0", Utc(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05Z", "Jan  2 03:04:05"},
      {"UTC0", Utc(2026, 12, 16, 5, 48, 2), "2026-12-16T05:48:02Z", "Dec 16 05:48:02"},
      {"XST-05:30", Utc(2026, 1, 2, 3, 4, 5), "2026-01-02T08:34:05+05:30", "Jan  2 08:34:05"},
      {"YST+04", Utc(2026, 1, 2, 3, 4, 5), "2026-01-01T23:04:05-04:00", "Jan  1 23:04:05"},
  };
  for (const auto& c : cases) {
    // POSIX TZ offsets have the inverted sign. "XST-05:30" is 5h30 east of UTC, so 03:04:05Z
    // becomes 08:34:05+05:30. "YST+04" is 4h west, giving 23:04:05 on the previous day.
    TimeZone zone(c.tz);
    EXPECT_EQ(syslogconn::Rfc3339(c.t), c.rfc3339) << c.tz;
    EXPECT_EQ(syslogconn::Stamp(c.t), c.stamp) << c.tz;
  }
}
