/*
 * Identifies, opens and reads files. Both opening functions open first and then judge the type by
 * fstat on the descriptor, so the check and the later reads concern the same file even if the path
 * is replaced meanwhile.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/paths.h"

namespace platform {

namespace {

int64_t ns_of(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int64_t file_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return ns_of(now);
}

std::expected<FileIdentity, int> identity_of(const std::filesystem::path& path) {
  // Must come before lstat: were the clock to tick between the two, changed_before_look() could
  // hold although a later write might still get the same modification time.
  const int64_t looked = file_clock_ns();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = ns_of(st.st_mtim);
  id.regular = S_ISREG(st.st_mode);
  id.ctime_ns = ns_of(st.st_ctim);
  id.looked_ns = looked;
  return id;
}

Result<int> open_regular(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from waiting on a pipe without a writer; fcntl clears it once the file
  // is known to be regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st;
  std::string error;
  if (::fstat(fd, &st) != 0) error = errno_text(errno);
  else if (S_ISDIR(st.st_mode)) error = errno_text(EISDIR);
  else if (!S_ISREG(st.st_mode)) error = "Not a regular file";
  else if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) error = errno_text(errno);
  if (error.empty()) return fd;
  ::close(fd);
  return fail(error);
}

Result<std::string> read_small_file(const std::filesystem::path& path, size_t max_bytes,
                                    bool follow_links) {
  // O_NOFOLLOW refuses a link only as the last part of the path; links among the parent folders
  // are still followed.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st;
  Result<std::string> out;
  if (::fstat(fd, &st) != 0) {
    out = fail(errno_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = fail("Not a regular file");
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    out = fail("File too large");
  } else {
    // The size seen by fstat caps the read: bytes appended later are left out, and if 10 were
    // expected but only 6 arrive, the result has 6.
    std::string content(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out = fail(errno_text(errno));
        break;
      }
      if (n == 0) break;  // the file shrank while we read it
      done += static_cast<size_t>(n);
    }
    // `out` starts as a success, so it is false here only after a failed read, whose partial bytes
    // are discarded.
    if (out) {
      content.resize(done);
      out = std::move(content);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace platform
