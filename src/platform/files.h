// Reading small files of our own (tokens, stored sources) without surprises: never blocking on a
// pipe or device planted in their place, never reading more than the caller can use.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace platform {

// What tells one version of a file from another without reading it: the same identity before
// and after a read means nobody wrote the file meanwhile (as far as the file system can tell).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970
  bool regular = false;  // a regular file (not a link, folder or anything else)
  // Not part of the identity (a rename or a change of permissions changes the change time, not
  // the version): when the file last changed in any way (nanoseconds since 1970), and the file
  // clock (file_clock_ns) read just before the look that gave this identity, 0 when not noted.
  int64_t ctime_ns = 0;
  int64_t looked_ns = 0;

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
           regular == o.regular;
  }
  // True when the file last changed before the look that gave this identity, in an earlier
  // tick of the file clock: a write after the look is stamped with another modification time.
  bool changed_before_look() const { return looked_ns > 0 && ctime_ns < looked_ns; }
};

// The clock the file system stamps files with (the coarse real-time clock), in nanoseconds since
// 1970: a file written after it is read gets a time no earlier than the value read.
int64_t file_clock_ns();

// The identity of the entry at `path` itself (a symbolic link is not followed), or the errno
// value of the failed lstat, so callers can tell "missing" (ENOENT, ENOTDIR) from "unreadable".
std::expected<FileIdentity, int> identity_of(const std::filesystem::path& path);

// True for the errno values that mean nothing exists at a path.
inline bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

// Opens a regular file for reading (symbolic links followed) and returns its descriptor, which
// the caller closes. Never blocks on a pipe or device standing at the path: a folder gives the
// system's "Is a directory", anything else that is no regular file "Not a regular file".
Result<int> open_regular(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes`. Fails with the system's text when
// the file cannot be opened or read, and with "Not a regular file" / "File too large" otherwise.
// A symbolic link is followed only when `follow_links` is true.
Result<std::string> read_small_file(const std::filesystem::path& path, size_t max_bytes,
                                    bool follow_links);

}  // namespace platform
