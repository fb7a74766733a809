/*
 * Unpacks an RPM payload's cpio archive into a directory through libarchive, reaching every path
 * through a BeneathDir. openPayload picks the decompression filter named by the compressor and
 * checks that the data is of that kind. Unpacker then walks the entries in archive order, creating
 * each through a parent directory opened beneath the root and recording the paths it creates in
 * made_. Hard-linked files are tracked in groups_ until the entry carrying their data arrives, and
 * Run fails if a group never got its data. On any failure UnpackPayload calls Rollback, which
 * removes the recorded paths newest first.
 */
#include "upgrade/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "textfmt/textfmt.hpp"
#include "upgrade/beneath.hpp"

namespace upgrade {

namespace {

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveReadFree>;

// archive_error_string returns null when no error was recorded.
std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

struct Decompression {
  int (*support)(archive*);
  int code;  // what libarchive reports when the data is of this kind
};

errors::Result<ArchivePtr> openPayload(std::span<const std::uint8_t> payload, const std::string& compressor) {
  // Only these six names are accepted; any other compressor value is refused before a reader is
  // made.
  static const std::map<std::string, Decompression, std::less<>> kinds{
      {"gzip", {archive_read_support_filter_gzip, ARCHIVE_FILTER_GZIP}},
      {"bzip2", {archive_read_support_filter_bzip2, ARCHIVE_FILTER_BZIP2}},
      {"xz", {archive_read_support_filter_xz, ARCHIVE_FILTER_XZ}},
      {"lzma", {archive_read_support_filter_lzma, ARCHIVE_FILTER_LZMA}},
      {"zstd", {archive_read_support_filter_zstd, ARCHIVE_FILTER_ZSTD}},
      {"uncompressed", {archive_read_support_filter_none, ARCHIVE_FILTER_NONE}}};
  auto kind = kinds.find(compressor);
  if (kind == kinds.end()) return textfmt::Errorf("unsupported payload compressor %q", compressor);
  ArchivePtr a(archive_read_new());
  if (!a) return errors::New("could not make an archive reader");
  // ARCHIVE_WARN would mean an outside program decompresses; only the library may.
  if (kind->second.support(a.get()) != ARCHIVE_OK) {
    return textfmt::Errorf("payload compressor %q is not available", compressor);
  }
  // Only the cpio format is enabled, so any other archive format fails at open or at the first
  // header.
  if (archive_read_support_format_cpio(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), payload.data(), payload.size()) != ARCHIVE_OK) {
    return textfmt::Errorf("payload: %s", archiveError(a.get()));
  }
  // rpmbuild leaves the compressor tag out of uncompressed packages, which then read as gzip;
  // like zlib's reader, the gzip kind lets plain data through.
  int code = archive_filter_code(a.get(), 0);
  // Example: a package without the tag reads as gzip; if its payload is plain cpio, code is
  // ARCHIVE_FILTER_NONE and it passes, while xz data declared as gzip is refused.
  if (code != kind->second.code && !(compressor == "gzip" && code == ARCHIVE_FILTER_NONE)) {
    return textfmt::Errorf("payload is not %s data", compressor);
  }
  return a;
}

// Names that share one file. cpio carries the data with one of them, usually the last.
struct LinkGroup {
  std::vector<std::string> waiting;  // named before the data came
  std::string dataPath;              // where the data was written
  std::int64_t remaining = 0;        // names still to come
};

// Borrows the archive and root from UnpackPayload, which outlive it; one Run per object, then
// Rollback only if Run failed.
class Unpacker {
 public:
  Unpacker(archive* a, const BeneathDir& dir, std::uint64_t limit) : a_(a), dir_(dir), limit_(limit) {}

  errors::Error Run() {
    while (true) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a_, &entry);
      if (r == ARCHIVE_EOF) break;
      // Headers read with ARCHIVE_WARN are still unpacked; only worse codes stop the run.
      if (r < ARCHIVE_WARN) return textfmt::Errorf("payload: %s", archiveError(a_));
      if (auto err = unpackEntry(entry)) return err;
    }
    for (const auto& [name, group] : groups_) {
      // A group whose later names never arrived, while the names seen carried no data, ends with
      // an empty dataPath.
      if (group.dataPath.empty()) return errors::New("hardlinks missing");
    }
    return {};
  }

  // Removes what Run made, newest first.
  void Rollback() {
    // Newest first, so entries go before the directories made to hold them; a directory that still
    // holds something fails rmdir and stays. Parents are opened without a made list, so Rollback
    // never creates directories, and a parent it cannot open is skipped.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      auto [parent, err] = dir_.OpenDir(DirName(*it), nullptr);
      if (err) continue;
      std::string base(BaseName(*it));
      // On Linux unlinkat without flags refuses a directory with EISDIR, which selects the rmdir
      // form.
      if (::unlinkat(parent.get(), base.c_str(), 0) != 0 && errno == EISDIR) {
        ::unlinkat(parent.get(), base.c_str(), AT_REMOVEDIR);
      }
    }
  }

 private:
  errors::Error unpackEntry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return errors::New("cpio entry without a path");
    auto clean = CleanEntryPath(raw);
    if (!clean) return textfmt::Errorf("invalid cpio path %q", raw);
    std::int64_t size = archive_entry_size(entry);
    // Adds the byte count libarchive reports for filter 0 to this entry's declared size, so an
    // entry that would go past the limit is refused before its data is read. Example: with 1000
    // counted and a limit of 4096, a size of 3100 gives 4100 and is refused.
    if (static_cast<std::uint64_t>(archive_filter_bytes(a_, 0)) + static_cast<std::uint64_t>(size) > limit_) {
      return textfmt::Errorf("payload unpacks to more than %d bytes, refused", limit_);
    }
    mode_t mode = archive_entry_mode(entry);
    mode_t type = archive_entry_filetype(entry);
    // Only regular-file entries may carry a hard-link target, and these go to hardLink before the
    // type switch.
    if (const char* target = archive_entry_hardlink(entry)) {
      if (type != AE_IFREG) return textfmt::Errorf("invalid hard link %q", raw);
      return hardLink(*clean, target, size);
    }
    // "." is the root itself: a directory entry for it needs nothing made, and any other type
    // would replace the root.
    if (*clean == ".") {
      if (type == AE_IFDIR) return {};
      return textfmt::Errorf("invalid cpio path %q", raw);
    }
    switch (type) {
      case AE_IFREG:
        // A file with more than one link starts a group keyed by its raw name, the name later link
        // entries refer to.
        if (archive_entry_nlink(entry) > 1) return firstLink(raw, *clean, archive_entry_nlink(entry), size);
        return writeFile(*clean);
      case AE_IFDIR:
        // Only the permission bits are kept; setuid, setgid and sticky bits are dropped, here and
        // for fifos.
        return makeDirectory(*clean, mode & 0777);
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        // A missing link target is passed on as an empty string.
        return makeSymlink(*clean, target ? target : "");
      }
      case AE_IFIFO:
        return makeFifo(*clean, mode & 0777);
      case AE_IFCHR:
      case AE_IFBLK:
        return textfmt::Errorf("device entry %q refused", raw);
      default:
        return textfmt::Errorf("unknown file mode 0%o for %s", mode, raw);
    }
  }

  errors::Error firstLink(const std::string& raw, const std::string& clean, unsigned nlink, std::int64_t size) {
    LinkGroup& group = groups_[raw];
    // remaining counts the other names expected for this file; an empty first name waits because
    // cpio may carry the data with a later name.
    group.remaining = static_cast<std::int64_t>(nlink) - 1;
    if (size == 0) {
      group.waiting.push_back(clean);
      return {};
    }
    group.dataPath = clean;
    return writeFile(clean);
  }

  // `target` is the name libarchive recorded for the first entry of the group.
  errors::Error hardLink(const std::string& clean, const std::string& target, std::int64_t size) {
    // Only a group started earlier can be found, so a link to an unknown or later name is refused.
    auto found = groups_.find(target);
    if (found == groups_.end()) return textfmt::Errorf("invalid hard link %q", target);
    LinkGroup& group = found->second;
    // remaining can drop below 0 when more names arrive than nlink announced; once data exists
    // they are still linked.
    --group.remaining;
    if (!group.dataPath.empty()) return link(group.dataPath, clean);
    // An empty name waits while more are expected, and the last expected name is written even when
    // empty. Example: nlink 3, all of size 0: the first waits with remaining 2, the second waits
    // with 1, the third is written with 0 and the two waiting names are linked to it.
    if (size == 0 && group.remaining > 0) {
      group.waiting.push_back(clean);
      return {};
    }
    if (auto err = writeFile(clean)) return err;
    group.dataPath = clean;
    for (const auto& name : group.waiting) {
      if (auto err = link(clean, name)) return err;
    }
    group.waiting.clear();
    return {};
  }

  // The directory that will hold `clean`, made where missing.
  errors::Result<OwnedFd> parentOf(const std::string& clean) {
    // Unlike Rollback, which passes nullptr, parents here are opened with made_, the list Rollback
    // later walks.
    auto [parent, err] = dir_.OpenDir(DirName(clean), &made_);
    if (err) return textfmt::Errorf("cpio path %q: %w", clean, err);
    return std::move(parent);
  }

  // Makes room for a new entry: whatever is there is removed, never written through.
  static errors::Error clear(int parent, const std::string& base, const std::string& clean) {
    if (::unlinkat(parent, base.c_str(), 0) == 0 || errno == ENOENT) return {};
    // Directories are never removed to make room, so a non-directory entry over an existing
    // directory fails.
    if (errno == EISDIR) return textfmt::Errorf("cpio entry %q would replace a directory", clean);
    return textfmt::Errorf("remove %s: %s", clean, std::strerror(errno));
  }

  errors::Error writeFile(const std::string& clean) {
    auto [parent, err] = parentOf(clean);
    if (err) return err;
    std::string base(BaseName(clean));
    if (auto clearErr = clear(parent.get(), base, clean)) return clearErr;
    // O_EXCL makes creation fail if something appeared at the name after clear, rather than
    // opening it.
    OwnedFd file = OpenBeneath(parent.get(), base, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file.get() < 0) return textfmt::Errorf("create %s: %s", clean, std::strerror(errno));
    // Recorded right after creation, so a write that fails later still has its partial file rolled
    // back.
    made_.push_back(clean);
    std::vector<char> buffer(1 << 16);
    while (true) {
      // A return of 0 marks the end of this entry's data, not of the archive.
      la_ssize_t n = archive_read_data(a_, buffer.data(), buffer.size());
      if (n == 0) return {};
      if (n < 0) return textfmt::Errorf("reading %s from the payload: %s", clean, archiveError(a_));
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(file.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return textfmt::Errorf("write %s: %s", clean, std::strerror(errno));
        // A write of zero bytes would repeat forever, so it ends the entry as an error.
        if (w == 0) return errors::New("short write");
        done += w;
      }
    }
  }

  errors::Error makeDirectory(const std::string& clean, mode_t perm) {
    auto [parent, err] = parentOf(clean);
    if (err) return err;
    std::string base(BaseName(clean));
    // The permissions go through mkdirat and so are still narrowed by the process umask.
    if (::mkdirat(parent.get(), base.c_str(), perm) == 0) {
      made_.push_back(clean);
      return {};
    }
    // An existing name is accepted only if it opens as a directory beneath the root; such a
    // directory is left alone and not recorded, so Rollback keeps it.
    if (errno != EEXIST) return textfmt::Errorf("mkdir %s: %s", clean, std::strerror(errno));
    if (OpenBeneath(parent.get(), base, O_PATH | O_DIRECTORY).get() < 0) {
      return textfmt::Errorf("cpio directory %q is in the way of something else", clean);
    }
    return {};
  }

  errors::Error makeSymlink(const std::string& clean, const std::string& target) {
    auto [parent, err] = parentOf(clean);
    if (err) return err;
    std::string base(BaseName(clean));
    if (auto clearErr = clear(parent.get(), base, clean)) return clearErr;
    // The target text is stored as given; nothing here resolves or checks it.
    if (::symlinkat(target.c_str(), parent.get(), base.c_str()) != 0) {
      return textfmt::Errorf("symlink %s: %s", clean, std::strerror(errno));
    }
    made_.push_back(clean);
    return {};
  }

  errors::Error makeFifo(const std::string& clean, mode_t perm) {
    auto [parent, err] = parentOf(clean);
    if (err) return err;
    std::string base(BaseName(clean));
    if (auto clearErr = clear(parent.get(), base, clean)) return clearErr;
    if (::mkfifoat(parent.get(), base.c_str(), perm) != 0) {
      return textfmt::Errorf("mkfifo %s: %s", clean, std::strerror(errno));
    }
    made_.push_back(clean);
    return {};
  }

  // A second name for `existing`, which this unpacking wrote; linkat does not follow links.
  errors::Error link(const std::string& existing, const std::string& clean) {
    // `existing` was written by this run, so its parent already exists and is opened without
    // recording.
    auto [from, fromErr] = dir_.OpenDir(DirName(existing), nullptr);
    if (fromErr) return fromErr;
    auto [parent, err] = parentOf(clean);
    if (err) return err;
    std::string base(BaseName(clean));
    if (auto clearErr = clear(parent.get(), base, clean)) return clearErr;
    std::string existingBase(BaseName(existing));
    if (::linkat(from.get(), existingBase.c_str(), parent.get(), base.c_str(), 0) != 0) {
      return textfmt::Errorf("link %s to %s: %s", clean, existing, std::strerror(errno));
    }
    made_.push_back(clean);
    return {};
  }

  archive* a_;
  const BeneathDir& dir_;
  std::uint64_t limit_;
  // Paths created by this run in creation order; Rollback walks it backwards.
  std::vector<std::string> made_;
  std::map<std::string, LinkGroup> groups_;  // by the first name, as libarchive gives it
};

}  // namespace

errors::Error UnpackPayload(std::span<const std::uint8_t> payload, const std::string& compressor,
                            const std::string& directory, std::uint64_t limit) {
  // The payload is opened and its kind checked first, so an unknown compressor or mismatched data
  // fails before the directory is opened.
  auto [a, openErr] = openPayload(payload, compressor);
  if (openErr) return openErr;
  auto [dir, dirErr] = BeneathDir::Open(directory);
  if (dirErr) return dirErr;
  Unpacker unpacker(a.get(), dir, limit);
  auto err = unpacker.Run();
  // Rollback runs only on failure and reports nothing; Run's error is what the caller gets.
  if (err) unpacker.Rollback();
  return err;
}

}  // namespace upgrade
