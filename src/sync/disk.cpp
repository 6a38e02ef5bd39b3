/*
 * Hands each request to the kernel and turns the C convention of -1 plus errno into a returned
 * value. Calls that only succeed or fail answer 0 or the errno value; open and read answer an
 * expected, because they also have a result to give back. Only read retries after EINTR; the other
 * calls return it like any error.
 */
#include "sync/disk.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace cloud {

std::expected<int, int> Disk::open(int dir, const char* name, int flags, mode_t mode) {
  const int fd = ::openat(dir, name, flags, mode);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

int Disk::stat(int dir, const char* name, struct stat& st, int flags) {
  return ::fstatat(dir, name, &st, flags) == 0 ? 0 : errno;
}

int Disk::fstat(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 ? 0 : errno; }

int Disk::mkdir(int dir, const char* name, mode_t mode) {
  return ::mkdirat(dir, name, mode) == 0 ? 0 : errno;
}

int Disk::rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags) == 0 ? 0 : errno;
}

int Disk::link(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0) == 0 ? 0 : errno;
}

int Disk::unlink(int dir, const char* name, int flags) {
  return ::unlinkat(dir, name, flags) == 0 ? 0 : errno;
}

std::expected<size_t, int> Disk::read(int fd, char* buffer, size_t size, uint64_t offset) {
  for (;;) {
    // A short count is returned as it is, so a caller that needs all the bytes must loop.
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

int Disk::list(int dir, std::vector<DiskEntry>& entries) {
  // fdopendir takes the descriptor it is given; a duplicate leaves the caller's open.
  const int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  DIR* stream = ::fdopendir(own);
  if (!stream) {
    const int err = errno;
    ::close(own);
    return err;
  }
  ::rewinddir(stream);  // the duplicate shares the offset of `dir`
  int err = 0;
  for (;;) {
    // readdir answers null both at the end and on failure; only errno tells them apart, so an old
    // value must be cleared first.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Entries are appended, and those read before a failure stay in the list.
    entries.push_back(DiskEntry{std::string(name), entry->d_type});
  }
  ::closedir(stream);
  return err;
}

Disk& system_disk() {
  static Disk disk;
  return disk;
}

}  // namespace cloud
