/*
 * Finds the numeric IDs of the morvane user and the docker group that own transferred files, and
 * the host's timezone name. Each ID comes from its configuration key when that is set to anything
 * but -1, else from the account database by name, written out as text and parsed back into a long.
 * resolveUserAndGroupIDs resolves the user first and stops at its error.
 */
#include "carrier/host_ids.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "misc/text/read_text_file.hpp"
#include "misc/text/text.hpp"
#include "textfmt/textfmt.hpp"

namespace carrier {
namespace {

// The account's number as the account database writes it.
errors::Result<std::string> accountNumber(bool group, const char* name) {
  // A fixed 16384-byte buffer: an entry needing more makes the call fail with ERANGE, reported as
  // a lookup error below.
  std::vector<char> buffer(16384);
  int rc = 0;
  std::string number;
  if (group) {
    struct group entry, *found = nullptr;
    rc = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    // A zero result with no entry means the name is unknown; a nonzero result is reported after
    // the branch with its strerror text.
    if (rc == 0 && !found) return textfmt::Errorf("group: unknown group %s", name);
    if (found) number = std::to_string(entry.gr_gid);
  } else {
    struct passwd entry, *found = nullptr;
    rc = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (rc == 0 && !found) return textfmt::Errorf("user: unknown user %s", name);
    if (found) number = std::to_string(entry.pw_uid);
  }
  if (rc != 0) return textfmt::Errorf("lookup of %s: %s", name, std::strerror(rc));
  return number;
}

struct AccountTexts {
  const char* key;
  bool group;
  const char* name;
  const char* configured;
  const char* cannotResolve;
  const char* invalid;
  const char* resolved;
};

errors::Result<long> resolveAccount(const AccountTexts& t) {
  // -1 is the sentinel, so a configured -1 also means a lookup; other negative values are returned
  // as they are.
  std::int64_t configured = config::GetIntWithDefault(t.key, -1);
  if (configured != -1) {
    logging::Infof(t.configured, configured);
    return static_cast<long>(configured);
  }
  auto [number, err] = accountNumber(t.group, t.name);
  if (err) {
    logging::Errorf(t.cannotResolve, err);
    return err;
  }
  long value = 0;
  // The whole text must be a number; trailing characters are refused like a failed parse.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return textfmt::Errorf(t.invalid, number, "invalid syntax");
  }
  logging::Infof(t.resolved, value);
  return value;
}

}  // namespace

errors::Result<TransferOwner> resolveUserAndGroupIDs() {
  auto [uid, userErr] = resolveAccount({"web_filetransfer.morvane_user_id", false, "morvane",
                                        "Using configured morvane user ID: %d", "Cannot resolve 'morvane' user ID: %s",
                                        "Invalid user id %s: %s", "Resolved morvane user ID: %d"});
  if (userErr) return userErr;
  auto [gid, groupErr] = resolveAccount({"web_filetransfer.docker_group_id", true, "docker",
                                         "Using configured docker group ID: %d", "Cannot resolve 'docker' group ID: %s",
                                         "Invalid group id %s: %s", "Resolved docker group ID: %d"});
  if (groupErr) return groupErr;
  return TransferOwner{uid, gid};
}

errors::Result<std::string> resolveLocalTimezone() {
  // /etc/timezone wins when readable, trimmed of spaces; an empty file gives an empty name, not
  // the fallback. Otherwise the /etc/localtime link is resolved against the zoneinfo directory,
  // e.g. /usr/share/zoneinfo/Europe/Berlin gives "Europe/Berlin".
  if (auto [text, err] = misc::ReadTextFile("/etc/timezone"); !err) return std::string(misc::TrimSpace(text));
  std::error_code ec;
  auto target = std::filesystem::canonical("/etc/localtime", ec);
  if (ec) return textfmt::Errorf("resolve /etc/localtime: %s", ec.message());
  auto zoneinfo = std::filesystem::canonical("/usr/share/zoneinfo", ec);
  if (ec) return textfmt::Errorf("resolve /usr/share/zoneinfo: %s", ec.message());
  // A target outside the zoneinfo directory gives a relative path starting with "..".
  return target.lexically_relative(zoneinfo).string();
}

}  // namespace carrier
