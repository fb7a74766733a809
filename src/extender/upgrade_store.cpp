/*
 * Stores an upgrade package on disk part by part and prepares its directory. Part one truncates
 * the file and later parts append, and each write checks the file's total size against the
 * announced limit. On the last part the file's SHA-256 is compared with the expected hash. Two
 * sentinel errors let callers tell a corrupt or oversized package from other failures, and
 * createIncomingDir makes the directory path and gives it to a fixed user and group.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "digest/sha256_file.hpp"
#include "extender/upgrade_transfer.hpp"
#include "logging/logging.hpp"
#include "misc/files/files.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {
namespace {

namespace proto = extender_protocol;

// One static instance per sentinel, so errors wrapped with %w can be matched with Is.
const errors::Error& corruptedPackage() {
  static const errors::Error err = errors::New("corrupted upgrade package");
  return err;
}

const errors::Error& oversizedPackage() {
  static const errors::Error err = errors::New("upgrade package larger than announced");
  return err;
}

// Average kB/s of the parts so far, for the log only.
long long averageRate(const proto::UpgradeFileUpload& part, std::int64_t maxBufferSize,
                      std::chrono::steady_clock::time_point start) {
  // Parts before this one count as full buffers: part 3 with a 65536-byte buffer and 10240 bytes
  // of data gives 2*65536+10240 = 141312 bytes.
  double bytes = (static_cast<double>(part.PartNumber) - 1) * static_cast<double>(maxBufferSize) +
                 static_cast<double>(part.Data.size());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds <= 0) return 0;
  return std::llround(bytes / seconds / 1024);
}

// Writes all of `data`; the file is never followed through a link planted in its place. What
// counts is the file's size after the write: bytes an aborted transfer left count too.
errors::Error writePart(const std::string& path, int flags, const std::vector<std::uint8_t>& data,
                        std::uint64_t sizeLimit, bool& opened) {
  // O_NOFOLLOW makes open fail on a symbolic link; the caller adds O_TRUNC or O_APPEND.
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
  opened = fd >= 0;
  if (!opened) return textfmt::Errorf("open %s: %s", path, std::strerror(errno));
  std::size_t done = 0;
  errors::Error err;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = textfmt::Errorf("write %s: %s", path, std::strerror(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  struct stat st {};
  if (!err && ::fstat(fd, &st) != 0) err = textfmt::Errorf("stat %s: %s", path, std::strerror(errno));
  // Under O_APPEND the size includes the earlier parts, so this bounds the whole package and not
  // just this part.
  if (!err && static_cast<std::uint64_t>(st.st_size) > sizeLimit) {
    err = textfmt::Errorf("%s holds %d bytes, more than the %d announced: %w", path, st.st_size, sizeLimit,
                          oversizedPackage());
  }
  // Once open succeeded the descriptor is closed on every path; a close error counts only when
  // nothing failed before.
  if (::close(fd) != 0 && !err) err = textfmt::Errorf("close %s: %s", path, std::strerror(errno));
  return err;
}

}  // namespace

bool IsCorruptedPackage(const errors::Error& err) { return err.Is(corruptedPackage()); }
bool IsOversizedPackage(const errors::Error& err) { return err.Is(oversizedPackage()); }

errors::Error appendFileToUpgradeDir(const std::string& path, const proto::UpgradeFileUpload& part,
                                     std::int64_t maxBufferSize, const std::string& expectedHash,
                                     std::uint64_t sizeLimit, std::chrono::steady_clock::time_point start) {
  // The server reports its own failure through ErrorMsg; that text becomes the error and nothing
  // is written.
  if (!part.ErrorMsg.empty()) {
    logging::Errorf("Upload failed: %s", textfmt::Clip(part.ErrorMsg));
    return errors::New(part.ErrorMsg);
  }
  long long rate = averageRate(part, maxBufferSize, start);
  bool opened = false;
  // The first part starts the file over, dropping whatever an earlier transfer left behind.
  if (part.PartNumber == 1) {
    logging::Debugf("New file %s (%v bytes). Filesize: %d (avg %d kB/s)", textfmt::Clip(part.Filename), part.Data.size(),
                    part.Filesize, rate);
    if (auto err = writePart(path, O_TRUNC, part.Data, sizeLimit, opened)) {
      logging::Errorf("%s", textfmt::Clip(err.Message()));
      logging::Errorf("Upgrade failed, ignoring further upload messages");
      return err;
    }
  } else if (!part.Data.empty()) {
    logging::Debugf("Part %d/%d (%v bytes). Filesize: %d. (avg %d kB/s)", part.PartNumber, part.TotalParts,
                    part.Data.size(), part.Filesize, rate);
    if (auto err = writePart(path, O_APPEND, part.Data, sizeLimit, opened)) {
      logging::Errorf("%s", textfmt::Clip(err.Message()));
      // opened separates a failed open from a write or size failure after the open.
      if (opened) logging::Errorf("Upgrade failed");
      return err;
    }
  }
  // Every last part is compared, the first one too: a package that does not match what the
  // server announced is never handed to the checks.
  if (part.LastMessage) {
    logging::Infof("All parts received. Finishing file transfer.");
    auto [sum, hashErr] = digest::SHA256HexForFile(path);
    if (hashErr) {
      logging::Errorf("Could not calculate hash for file %s: %s. Upgrade failed.", textfmt::Clip(path),
                      textfmt::Clip(hashErr.Message()));
      return hashErr;
    }
    logging::Debugf("File hash: %s", sum);
    // A mismatch wraps the corrupted sentinel, which the caller uses to delete the file.
    if (sum != expectedHash) {
      logging::Errorf("Corrupted file, hash %s != %s", sum, textfmt::Clip(expectedHash));
      return textfmt::Errorf("hash %s != %s: %w", sum, expectedHash, corruptedPackage());
    }
  }
  logging::Debugf("Done");
  return {};
}

errors::Error createIncomingDir(const std::string& path) {
  // A status that cannot be read counts as there: nothing is made over it.
  if (misc::Exists(path).value) return {};
  logging::Debugf("Directory missing, creating %s", path);
  // Each prefix up to a slash is made in turn. The search starts past index 0, so a leading slash
  // yields no empty prefix: "/a/b" makes "/a" and then "/a/b".
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0770) != 0 && errno != EEXIST) {
      return textfmt::Errorf("mkdir %s: %s", prefix, std::strerror(errno));
    }
    if (slash == std::string::npos) break;
  }
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* user = nullptr;
  // One buffer serves both lookups, because the user entry is no longer needed once its uid is
  // copied out.
  if (::getpwnam_r("morvane", &pw, buffer.data(), buffer.size(), &user) != 0 || !user) {
    return errors::New("user: unknown user morvane");
  }
  uid_t uid = user->pw_uid;
  group gr{};
  group* grp = nullptr;
  if (::getgrnam_r("morvane", &gr, buffer.data(), buffer.size(), &grp) != 0 || !grp) {
    return errors::New("group: unknown group morvane");
  }
  // A failed chown is only logged; the directory still counts as created.
  if (::chown(path.c_str(), uid, grp->gr_gid) != 0) {
    logging::Errorf("%s", textfmt::Errorf("chown %s: %s", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace extender
