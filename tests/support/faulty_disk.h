// FaultyDisk: the system disk with chosen calls failing, or the folder changed just before a call
// runs (a name taken between a look and a rename, a link swapped in for a folder).
//
// A rule names a call and a piece of the name it gets (empty: every call of that kind; calls
// on a descriptor alone, fstat and read and list, match only an empty piece). A matching rule
// first runs its `before` action (once), then answers its errno value instead of making the call
// (0: the call is made). Header only, so it needs no library of its own.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/disk.h"

namespace testing_support {

class FaultyDisk : public cloud::Disk {
 public:
  enum class Call { open, stat, fstat, mkdir, rename, link, unlink, read, list };

  struct Rule {
    Call call;
    std::string name;                    // a piece of the name the call gets; empty: any
    int err = 0;                         // answered instead of the call; 0: the call runs
    std::function<void()> before = {};   // run once, at the first matching call
    int times = -1;                      // matching calls it applies to; -1: every one
  };

  void add(Rule rule) { rules_.push_back(Held{std::move(rule)}); }
  void clear() { rules_.clear(); }
  // How many calls a rule matched, by its place in the order of add.
  int hits(size_t rule) const { return rules_.at(rule).hits; }

  std::expected<int, int> open(int dir, const char* name, int flags, mode_t mode) override {
    if (const int err = check(Call::open, name)) return std::unexpected(err);
    return Disk::open(dir, name, flags, mode);
  }
  int stat(int dir, const char* name, struct stat& st, int flags) override {
    if (const int err = check(Call::stat, name)) return err;
    return Disk::stat(dir, name, st, flags);
  }
  int fstat(int fd, struct stat& st) override {
    if (const int err = check(Call::fstat, "")) return err;
    return Disk::fstat(fd, st);
  }
  int mkdir(int dir, const char* name, mode_t mode) override {
    if (const int err = check(Call::mkdir, name)) return err;
    return Disk::mkdir(dir, name, mode);
  }
  int rename(int from_dir, const char* from, int to_dir, const char* to,
             unsigned flags) override {
    if (const int err = check(Call::rename, std::string(from) + "\n" + to)) return err;
    return Disk::rename(from_dir, from, to_dir, to, flags);
  }
  int link(int from_dir, const char* from, int to_dir, const char* to) override {
    if (const int err = check(Call::link, std::string(from) + "\n" + to)) return err;
    return Disk::link(from_dir, from, to_dir, to);
  }
  int unlink(int dir, const char* name, int flags) override {
    if (const int err = check(Call::unlink, name)) return err;
    return Disk::unlink(dir, name, flags);
  }
  std::expected<size_t, int> read(int fd, char* buffer, size_t size, uint64_t offset) override {
    if (const int err = check(Call::read, "")) return std::unexpected(err);
    return Disk::read(fd, buffer, size, offset);
  }
  int list(int dir, std::vector<cloud::DiskEntry>& entries) override {
    if (const int err = check(Call::list, "")) return err;
    return Disk::list(dir, entries);
  }

 private:
  struct Held : Rule {
    int hits = 0;
  };

  int check(Call call, std::string_view name) {
    for (Held& rule : rules_) {
      if (rule.call != call || name.find(rule.name) == std::string_view::npos) continue;
      if (rule.times >= 0 && rule.hits >= rule.times) continue;
      ++rule.hits;
      if (rule.before) std::exchange(rule.before, {})();
      if (rule.err != 0) return rule.err;
    }
    return 0;
  }

  std::vector<Held> rules_;
};

}  // namespace testing_support
