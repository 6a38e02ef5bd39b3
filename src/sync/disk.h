// The file-system calls the sync engine makes inside the sync folder, one virtual function per
// system call, so that a test can make any of them fail or change the folder between two calls.
//
// Every call names its item relative to an open folder descriptor (the *at family) and returns
// the errno value of a failure; nothing here follows a path of more than one component or keeps
// state. The system disk answers from the kernel; tests derive from it and override what they
// need (see tests/support/faulty_disk.h).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace cloud {

// One directory entry: its name and the type the directory gives (DT_UNKNOWN when none).
struct DiskEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

class Disk {
 public:
  virtual ~Disk() = default;

  // openat(dir, name, flags, mode): the new descriptor, or errno.
  virtual std::expected<int, int> open(int dir, const char* name, int flags, mode_t mode = 0);
  // fstatat(dir, name, st, flags).
  virtual int stat(int dir, const char* name, struct stat& st, int flags);
  // fstat(fd, st).
  virtual int fstat(int fd, struct stat& st);
  // mkdirat(dir, name, mode).
  virtual int mkdir(int dir, const char* name, mode_t mode);
  // renameat2(from_dir, from, to_dir, to, flags).
  virtual int rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  // linkat(from_dir, from, to_dir, to, 0).
  virtual int link(int from_dir, const char* from, int to_dir, const char* to);
  // unlinkat(dir, name, flags).
  virtual int unlink(int dir, const char* name, int flags);
  // pread(fd, buffer, size, offset), resumed after an interruption: the bytes read, or errno.
  virtual std::expected<size_t, int> read(int fd, char* buffer, size_t size, uint64_t offset);
  // Every entry of the open folder `dir` but "." and "..", in the system's order; the
  // descriptor stays open and is the caller's.
  virtual int list(int dir, std::vector<DiskEntry>& entries);
};

// The kernel's file system.
Disk& system_disk();

}  // namespace cloud
