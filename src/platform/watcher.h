// TreeWatcher: change events of one folder and everything below it, on inotify.
//
// The watcher tells whether something changed, never what: callers count events and decide
// when to look at the folder themselves. It is polled (wait() blocks the calling thread at most
// its timeout), so it needs no thread or queue of its own; events that happen between two waits
// stay in the kernel's queue until the next one.
//
// What callers may rely on:
// - Creating, writing, removing and renaming anything in the tree is an event, at any depth.
//   Folders that appear later (created, or moved in) are watched as soon as a wait reads their
//   event, and are then scanned once, so folders made inside them before that are watched too.
// - Symbolic links are never followed: a link to a folder is an entry, not a subtree.
// - A kernel queue overflow counts as an event (then every folder is scanned again, because
//   the creation of some may be among the lost events); so does a failed read.
// - When the system's watch limit stops the watcher from covering the whole tree,
//   limit_reached() says so until the next watch(): events are then incomplete.
// - When the watched folder itself is removed, moved away or replaced, that is an event, and
//   from then on nothing (below the old folder or elsewhere) is watched until the next watch().
// - The root given to watch() may itself be a symbolic link to a folder: that path is the
//   caller's choice. Links inside the tree are never followed.
// - Entries that are not folders and whose name the caller declared quiet (its own scratch
//   files) make no event: a caller that writes them is not woken by its own writes. Renaming a
//   quiet file to another name is an event of that name.
//
// Threads: one object is used by one thread at a time. Closing (the destructor) drops every
// watch and the inotify instance.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

struct inotify_event;

namespace platform {

// What one wait read.
struct WatchBatch {
  size_t events = 0;        // change events, overflows and read failures included
  bool overflowed = false;  // the kernel dropped events
};

class TreeWatcher {
 public:
  // Opens an inotify instance; usable() is false when that fails (then waits only sleep).
  TreeWatcher();
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  bool usable() const { return fd_ >= 0; }

  // Drops any earlier watches and watches `root` and every folder below it. Fails with the
  // system's text when the root itself cannot be watched (missing, or not a folder).
  // Folders below the root that cannot be watched are skipped; only the watch limit is
  // remembered (limit_reached()).
  Result<void> watch(const std::filesystem::path& root);

  // Waits at most `timeout` for at least one event, then reads every event already queued
  // without waiting for more. A zero timeout only takes what is queued.
  WatchBatch wait(std::chrono::milliseconds timeout);

  // Names (the last component only) whose files make no event; none by default.
  void set_quiet_names(std::function<bool(std::string_view)> quiet) { quiet_ = std::move(quiet); }

  bool limit_reached() const { return limit_reached_; }
  // False before the first watch(), after a failed one, and once the root was lost.
  bool watching() const { return root_wd_ >= 0; }

 private:
  void drop_all();
  void add_tree(const std::filesystem::path& top);
  void scan_below(const std::filesystem::path& top);
  int add_one(const std::filesystem::path& folder);
  void drop_subtree(const std::filesystem::path& top);
  void read_ready(WatchBatch& batch);
  size_t handle(const inotify_event& event, WatchBatch& batch);

  int fd_ = -1;
  int open_error_ = 0;
  int root_wd_ = -1;
  std::filesystem::path root_;
  std::unordered_map<int, std::filesystem::path> folders_;  // watch descriptor -> folder
  bool limit_reached_ = false;
  std::function<bool(std::string_view)> quiet_;
};

}  // namespace platform
