#include "platform/watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/paths.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Reads of a file (opens, accesses, closes without writing) are left out: the sync pass reads
// every file, and those reads must not look like changes.
constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                              IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// The root is the caller's path and may be a link; below it, IN_ONLYDIR with IN_DONT_FOLLOW
// refuses a link (or a file) that took a folder's place.
constexpr uint32_t kRootMask = kChanges | IN_ONLYDIR;
constexpr uint32_t kWatchMask = kChanges | IN_ONLYDIR | IN_DONT_FOLLOW;

constexpr size_t kReadBuffer = 64 * 1024;

// The folders directly inside `folder`, links to folders left out. A folder that cannot be
// listed (gone, or not readable) has none.
std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) found.push_back(it->path());
  }
  return found;
}

bool inside(const fs::path& path, const fs::path& top) {
  const std::string& p = path.native();
  const std::string& t = top.native();
  return p == t || (p.size() > t.size() && p.starts_with(t) && p[t.size()] == '/');
}

}  // namespace

TreeWatcher::TreeWatcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) open_error_ = errno;
}

TreeWatcher::~TreeWatcher() {
  if (fd_ >= 0) ::close(fd_);  // closing the instance drops every watch with it
}

Result<void> TreeWatcher::watch(const fs::path& root) {
  drop_all();
  root_ = root;
  limit_reached_ = false;
  if (!usable()) return fail(errno_text(open_error_));
  const int wd = ::inotify_add_watch(fd_, root.c_str(), kRootMask);
  if (wd < 0) {
    const int err = errno;
    if (err == ENOSPC) limit_reached_ = true;
    return fail(errno_text(err));
  }
  root_wd_ = wd;
  folders_[wd] = root;
  scan_below(root);
  return {};
}

WatchBatch TreeWatcher::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  WatchBatch batch;
  if (!usable()) {
    std::this_thread::sleep_for(timeout);
    return batch;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    read_ready(batch);
    if (batch.events > 0) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));  // EINTR and wake-ups are re-checked above
  }
  // Folders made while events were lost are found only by looking again.
  if (batch.overflowed && watching()) scan_below(root_);
  return batch;
}

void TreeWatcher::drop_all() {
  for (const auto& [wd, folder] : folders_) ::inotify_rm_watch(fd_, wd);
  folders_.clear();
  root_wd_ = -1;
}

void TreeWatcher::add_tree(const fs::path& top) {
  if (add_one(top) >= 0) scan_below(top);
}

// Watches first, lists after: a folder made between the two is then either listed here or
// reported by its parent's new watch, never missed.
void TreeWatcher::scan_below(const fs::path& top) {
  std::vector<fs::path> pending{top};
  while (!pending.empty() && !limit_reached_) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    for (fs::path& sub : subfolders(folder)) {
      if (add_one(sub) >= 0) pending.push_back(std::move(sub));
      if (limit_reached_) break;
    }
  }
}

// Watching a folder that is already watched gives its existing descriptor, so the map then
// only learns the folder's current path.
int TreeWatcher::add_one(const fs::path& folder) {
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
  if (wd >= 0) {
    folders_[wd] = folder;
  } else if (errno == ENOSPC) {
    limit_reached_ = true;
  }
  return wd;
}

// A folder moved away leaves the tree with its watches; they are dropped so that changes out
// there are not reported. Moved back in, it is watched again under its new path.
void TreeWatcher::drop_subtree(const fs::path& top) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->first != root_wd_ && inside(it->second, top)) {
      ::inotify_rm_watch(fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void TreeWatcher::read_ready(WatchBatch& batch) {
  alignas(inotify_event) char buffer[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      ++batch.events;  // a failed read is a watcher error, and errors count as events
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      batch.events += handle(*event, batch);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

size_t TreeWatcher::handle(const inotify_event& event, WatchBatch& batch) {
  if (event.mask & IN_Q_OVERFLOW) {
    batch.overflowed = true;
    return 1;
  }
  // A moved-away root keeps its watches out there; they are all dropped so that nothing
  // outside the tree is reported.
  if (event.wd == root_wd_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
    drop_all();
    return 1;
  }
  auto known = folders_.find(event.wd);
  // Events of watches already dropped may still be queued; they belong to nobody.
  if (known == folders_.end()) return 0;
  if (event.mask & IN_IGNORED) {
    folders_.erase(known);  // the folder is gone; its removal was reported by its parent
    return 0;
  }
  if (event.len > 0 && (event.mask & IN_ISDIR)) {
    const fs::path folder = known->second / event.name;
    if (event.mask & IN_MOVED_FROM) drop_subtree(folder);
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) add_tree(folder);
  } else if (event.len > 0 && quiet_ && quiet_(std::string_view(event.name))) {
    return 0;
  }
  return 1;
}

}  // namespace platform
