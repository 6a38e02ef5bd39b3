#include "sync/sync_folder.h"

#include <fcntl.h>
#include <stdio.h>  // RENAME_NOREPLACE

#include <cerrno>
#include <utility>

#include "base/text.h"
#include "platform/paths.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;

constexpr char kNotAFile[] = "Not a regular file";
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The walk keeps the descriptors of this many levels open; deeper folders are reached again from
// the deepest level that kept its own, so a deep tree holds a bounded number open.
constexpr size_t kOpenLevels = 32;

// The components of a relative path the way join_rel uses them.
std::vector<std::string> pieces(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string_view piece = rel.substr(0, slash);
    if (!piece.empty() && piece != "." && piece != "..") out.emplace_back(piece);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return out;
}

bool at_or_under(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

platform::FileIdentity identity_from(const struct stat& st) {
  return platform::FileIdentity{
      .device = static_cast<uint64_t>(st.st_dev),
      .inode = static_cast<uint64_t>(st.st_ino),
      .size = static_cast<uint64_t>(st.st_size),
      .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .regular = S_ISREG(st.st_mode),
      .ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

LocalItem item_from(const struct stat& st) {
  const LocalKind kind = S_ISREG(st.st_mode)   ? LocalKind::file
                         : S_ISDIR(st.st_mode) ? LocalKind::folder
                         : S_ISLNK(st.st_mode) ? LocalKind::link
                                               : LocalKind::other;
  return LocalItem{kind, identity_from(st)};
}

std::string part_name(const std::string& name) { return part_path(name).filename().string(); }

}  // namespace

// The open folder that holds an item, and the item's name in it. `way` is folder when every
// folder on the way was reached; missing when one does not exist or is not a folder (nothing can
// lie below it); link when one is a symbolic link.
struct SyncFolder::Holder {
  platform::UniqueFd own;  // the folder, when it was reached for this holder alone
  int folder = -1;         // the open folder: own's, or the kept folder's (see kept_holder)
  std::string name;
  LocalKind way = LocalKind::folder;
};

struct SyncFolder::WalkEntry {
  std::string name;
  LocalItem item;
  std::string_view why;  // not empty: passed over, and the user hears why
};

struct SyncFolder::Level {
  platform::UniqueFd fd;       // -1 once deeper than kOpenLevels
  std::string name;  // of the folder in its parent
  std::string rel;   // with the walk's prefix
  size_t below = 0;  // the length of its path below the root
  std::vector<WalkEntry> entries;
  size_t next = 0;
};

SyncFolder::SyncFolder(fs::path root, Disk& disk) : root_(std::move(root)), disk_(&disk) {
  identity_ = folder_identity(root_);
  auto fd = disk_->open(AT_FDCWD, root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd)
    root_fd_ = platform::UniqueFd(*fd);
  else
    root_error_ = fd.error();
}

bool SyncFolder::intact() const { return identity_ && folder_identity(root_) == identity_; }

Result<SyncFolder::Holder> SyncFolder::holder(std::string_view rel, bool create) {
  std::vector<std::string> parts = pieces(rel);
  if (parts.empty()) return fail(platform::errno_text(EINVAL));
  std::string name = std::move(parts.back());
  parts.pop_back();
  auto held = reach(parts, create);
  if (held) held->name = std::move(name);
  return held;
}

Result<SyncFolder::Holder> SyncFolder::reach(const std::vector<std::string>& parts, bool create) {
  if (root_fd_.get() < 0) return fail(platform::errno_text(root_error_));
  Holder held;
  int at = root_fd_.get();
  for (const std::string& part : parts) {
    auto next = disk_->open(at, part.c_str(), kFolderFlags);
    if (!next && next.error() == ENOENT && create) {
      const int made = disk_->mkdir(at, part.c_str(), 0777);
      if (made != 0 && made != EEXIST) return fail(platform::errno_text(made));
      next = disk_->open(at, part.c_str(), kFolderFlags);
    }
    if (!next) {
      struct stat st {};
      const int err = disk_->stat(at, part.c_str(), st, AT_SYMLINK_NOFOLLOW);
      if (err == 0 && S_ISLNK(st.st_mode)) {
        held.way = LocalKind::link;
      } else if (err == 0 || platform::is_missing(err)) {
        if (create && err != 0) return fail(platform::errno_text(next.error()));
        // Something other than a folder on the way (only told apart when making folders).
        held.way = create ? LocalKind::other : LocalKind::missing;
      } else {
        return fail(platform::errno_text(err));
      }
      held.own = platform::UniqueFd();
      return held;
    }
    held.own = platform::UniqueFd(*next);
    at = held.own.get();
  }
  if (held.own.get() < 0) {
    auto self = disk_->open(root_fd_.get(), ".", kFolderFlags & ~O_NOFOLLOW);
    if (!self) return fail(platform::errno_text(self.error()));
    held.own = platform::UniqueFd(*self);
  }
  held.folder = held.own.get();
  return held;
}

Result<SyncFolder::Holder> SyncFolder::kept_holder(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view()
                                                                  : rel.substr(0, slash);
  const std::string_view name = rel.substr(slash == std::string_view::npos ? 0 : slash + 1);
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     folder.find("//") == std::string_view::npos;
  if (plain && kept_.fd.get() >= 0 && kept_.rel == folder) {
    Holder held;
    held.folder = kept_.fd.get();
    held.name = name;
    return held;
  }
  auto held = holder(rel, false);
  if (!held || held->way != LocalKind::folder || !plain) return held;
  keep(folder, std::move(held->own));
  held->folder = kept_.fd.get();
  return held;
}

void SyncFolder::keep(std::string_view folder, platform::UniqueFd fd) {
  kept_.rel.assign(folder);
  kept_.fd = std::move(fd);
}

Result<LocalItem> SyncFolder::look_now(std::string_view rel) {
  auto held = kept_holder(rel);
  if (!held) return fail(held.error());
  if (held->way != LocalKind::folder) return LocalItem{held->way, {}};
  struct stat st {};
  const int err = disk_->stat(held->folder, held->name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  if (platform::is_missing(err)) return LocalItem{};
  if (err != 0) return fail(platform::errno_text(err));
  return item_from(st);
}

Result<LocalItem> SyncFolder::look(std::string_view rel) {
  if (const LocalItem* known = known_.find(rel)) return *known;
  return look_now(rel);
}

const LocalItem* SyncFolder::walked(std::string_view rel) const {
  return known_.find(rel);
}

Result<platform::UniqueFd> SyncFolder::open_to_read(std::string_view rel) {
  auto held = holder(rel, false);
  if (!held) return fail(held.error());
  if (held->way == LocalKind::link) return fail(kBehindLink);
  if (held->way == LocalKind::missing) return fail(platform::errno_text(ENOENT));
  // Reading to hash or send leaves the access time alone (one inode write less a file); only
  // the file's owner may ask that, anyone else opens it plainly.
  constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const char* name = held->name.c_str();
  auto opened = disk_->open(held->folder, name, kRead | O_NOATIME);
  if (!opened && opened.error() == EPERM) opened = disk_->open(held->folder, name, kRead);
  if (!opened) return fail(opened.error() == ELOOP ? std::string(kBehindLink)
                                                   : platform::errno_text(opened.error()));
  return platform::UniqueFd(*opened);
}

Result<SyncFolder::OpenFile> SyncFolder::open_file(std::string_view rel) {
  auto opened = open_to_read(rel);
  if (!opened) return fail(opened.error());
  OpenFile file{std::move(*opened), {}};
  struct stat st {};
  if (const int err = disk_->fstat(file.fd.get(), st); err != 0)
    return fail(platform::errno_text(err));
  if (S_ISDIR(st.st_mode)) return fail(platform::errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  file.identity = identity_from(st);
  return file;
}

Result<std::string> SyncFolder::hash(std::string_view rel, platform::FileIdentity* hashed) {
  auto opened = open_to_read(rel);
  if (!opened) return fail(opened.error());
  const platform::UniqueFd file = std::move(*opened);
  // Read before the look, so that the identity tells whether the file changed in the clock tick
  // its content is read in (see FileIdentity::changed_before_look).
  const int64_t looked = platform::file_clock_ns();
  struct stat st {};
  if (const int err = disk_->fstat(file.get(), st); err != 0) return fail(platform::errno_text(err));
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  platform::Sha256 digest;
  std::string buffer(kHashBuffer, '\0');
  for (uint64_t done = 0;;) {
    auto got = disk_->read(file.get(), buffer.data(), buffer.size(), done);
    if (!got) return fail(platform::errno_text(got.error()));
    if (*got == 0) break;
    digest.update(std::string_view(buffer.data(), *got));
    done += *got;
  }
  if (hashed) {
    *hashed = identity_from(st);
    hashed->looked_ns = looked;
  }
  return digest.hex_digest();
}

Checked<void> SyncFolder::make_chain(std::string_view folder) {
  if (folder.empty()) return {};  // the root is never made here
  if (const LocalItem* known = known_.find(folder); known && known->kind == LocalKind::folder)
    return {};
  auto held = reach(pieces(folder), true);
  if (!held) return failure(held.error());
  if (held->way == LocalKind::link) return failure(FailureKind::behind_link, kBehindLink);
  if (held->way == LocalKind::other)
    return failure(FailureKind::not_a_folder, platform::errno_text(ENOTDIR));
  // Every folder on the way exists now; none of them is made again this pass.
  for (size_t slash = folder.find('/'); slash != std::string_view::npos;
       slash = folder.find('/', slash + 1))
    known_.put(folder.substr(0, slash), LocalItem{LocalKind::folder, {}}, false);
  known_.put(folder, LocalItem{LocalKind::folder, {}});
  return {};
}

Checked<void> SyncFolder::make_parents(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? Checked<void>() : make_chain(rel.substr(0, slash));
}

Checked<void> SyncFolder::make_folder(std::string_view rel) { return make_chain(rel); }

void SyncFolder::forget(std::string_view rel, bool below) {
  if (!below) {
    known_.erase(rel);
    return;
  }
  known_.erase_if([&](std::string_view path) { return at_or_under(path, rel); });
}

void SyncFolder::drop_kept(std::string_view folder) {
  if (kept_.fd.get() >= 0 && (folder.empty() || at_or_under(kept_.rel, folder)))
    keep(std::string_view(), platform::UniqueFd());
}

Result<bool> SyncFolder::move_folder(std::string_view from, std::string_view to) {
  auto source = holder(from, false);
  if (!source) return fail(source.error());
  if (source->way == LocalKind::link) return false;
  if (source->way == LocalKind::missing) return fail(platform::errno_text(ENOENT));
  if (auto made = make_parents(to); !made) {
    if (made.error().kind == FailureKind::behind_link) return false;
    return fail(made.error().text);
  }
  auto target = holder(to, false);
  if (!target) return fail(target.error());
  if (target->way != LocalKind::folder) return false;
  const int err = disk_->rename(source->folder, source->name.c_str(), target->folder,
                                target->name.c_str(), RENAME_NOREPLACE);
  if (err == 0) {
    forget(from, true);
    forget(to, true);
    drop_kept(from);  // the kept folder may have moved with it
    return true;
  }
  // Something took the new place; or the file system cannot rename without replacing, and the
  // folder's files then follow one by one instead.
  if (err == EEXIST || err == EINVAL || err == ENOSYS) return false;
  return fail(platform::errno_text(err));
}

Result<void> SyncFolder::move_file(std::string_view from, std::string_view to) {
  auto source = holder(from, false);
  if (!source) return fail(source.error());
  auto target = holder(to, false);
  if (!target) return fail(target.error());
  for (const Holder* held : {&*source, &*target}) {
    if (held->way == LocalKind::link) return fail(kBehindLink);
    if (held->way == LocalKind::missing) return fail(platform::errno_text(ENOENT));
  }
  const int from_dir = source->folder, to_dir = target->folder;
  const char* from_name = source->name.c_str();
  const char* to_name = target->name.c_str();
  int err = disk_->rename(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE);
  if (err == EINVAL || err == ENOSYS) {
    err = disk_->link(from_dir, from_name, to_dir, to_name);
    if (err == 0) (void)disk_->unlink(from_dir, from_name, 0);
  }
  if (err != 0) return fail(platform::errno_text(err));
  forget(from);
  forget(to);
  return {};
}

Result<bool> SyncFolder::remove_file(std::string_view rel, const platform::FileIdentity& expected) {
  auto held = holder(rel, false);
  if (!held) return fail(held.error());
  if (held->way == LocalKind::link) return fail(kBehindLink);
  if (held->way == LocalKind::missing) return false;
  struct stat st {};
  const int err = disk_->stat(held->folder, held->name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  if (platform::is_missing(err)) return false;
  if (err != 0) return fail(platform::errno_text(err));
  if (!S_ISREG(st.st_mode) || identity_from(st) != expected) return false;
  if (const int gone = disk_->unlink(held->folder, held->name.c_str(), 0); gone != 0) {
    if (platform::is_missing(gone)) return false;
    return fail(platform::errno_text(gone));
  }
  forget(rel);
  return true;
}

Result<bool> SyncFolder::remove_folder(std::string_view rel) {
  auto held = holder(rel, false);
  if (!held) return fail(held.error());
  if (held->way == LocalKind::link) return fail(kBehindLink);
  if (held->way == LocalKind::missing) return false;
  const int err = disk_->unlink(held->folder, held->name.c_str(), AT_REMOVEDIR);
  if (err == ENOTEMPTY || err == EEXIST) return false;
  if (err != 0) return fail(platform::errno_text(err));
  forget(rel, true);
  drop_kept(rel);
  return true;
}

Result<std::string> SyncFolder::fetch_partial(std::string_view rel, const Fetch& fetch) {
  if (auto made = make_parents(rel); !made) return fail(made.error().text);
  // The partial file is made in the folder reached now: one kept from an earlier call may have
  // been moved away since, out of the sync folder even. The look after it may use it again.
  drop_kept({});
  auto held = kept_holder(rel);
  if (!held) return fail(held.error());
  if (held->way == LocalKind::link) return fail(kBehindLink);
  if (held->way == LocalKind::missing) return fail(platform::errno_text(ENOENT));
  const int folder = held->folder;  // `fetch` makes no call on this object meanwhile
  const std::string part = part_name(held->name);
  Disk& disk = *disk_;
  const PartialFile partial{
      .create = [&]() -> Result<int> {
        constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        auto fd = disk.open(folder, part.c_str(), kCreate, 0666);
        // A partial file left by an earlier try (or anything else at its name) goes first.
        if (!fd && fd.error() == EEXIST) {
          (void)disk.unlink(folder, part.c_str(), 0);
          fd = disk.open(folder, part.c_str(), kCreate, 0666);
        }
        if (!fd) return fail(platform::errno_text(fd.error()));
        return *fd;
      },
      .remove = [&] { (void)disk.unlink(folder, part.c_str(), 0); }};
  return fetch(partial);
}

Result<platform::FileIdentity> SyncFolder::place_partial(
    std::string_view rel, const std::optional<platform::FileIdentity>& expect) {
  // Reached again, whatever the look and the download reached: a link swapped in for a folder
  // on the way meanwhile is met here, before anything is put in place.
  // Giving up leaves no partial file, also none in the folder the download was made in when
  // that was moved away since (out of the sync folder, maybe): it is the kept folder.
  const auto give_up = [&](std::string text) {
    drop_partial(rel);
    return fail(std::move(text));
  };
  auto held = holder(rel, false);
  if (!held) return give_up(held.error());
  if (held->way == LocalKind::link) return give_up(kBehindLink);
  if (held->way == LocalKind::missing) return give_up(platform::errno_text(ENOENT));
  const int folder = held->folder;
  const char* name = held->name.c_str();
  const std::string part = part_name(held->name);
  const auto refuse = [&](std::string text) {
    (void)disk_->unlink(folder, part.c_str(), 0);
    return give_up(std::move(text));
  };
  int err = 0;
  if (expect && *expect == kAbsentTarget) {
    err = disk_->rename(folder, part.c_str(), folder, name, RENAME_NOREPLACE);
    // A file system without the flag: a hard link refuses a taken name as well.
    if (err == EINVAL || err == ENOSYS) {
      err = disk_->link(folder, part.c_str(), folder, name);
      if (err == 0) (void)disk_->unlink(folder, part.c_str(), 0);
    }
    if (err == EEXIST) return refuse(kTargetChanged);
  } else if (expect) {
    // The download and the target change places in one step, and the target, now at the
    // partial file's name, is checked there: a file written in its place meanwhile is never
    // lost, however late it came.
    err = disk_->rename(folder, part.c_str(), folder, name, RENAME_EXCHANGE);
    if (err == 0) {
      struct stat st {};
      const int looked = disk_->stat(folder, part.c_str(), st, AT_SYMLINK_NOFOLLOW);
      if (looked == 0 && identity_from(st) == *expect) {
        (void)disk_->unlink(folder, part.c_str(), 0);
        return placed(rel, *held);
      }
      err = disk_->rename(folder, part.c_str(), folder, name, RENAME_EXCHANGE);
      if (err != 0) return fail(platform::errno_text(err));  // both versions are still there
      return refuse(kTargetChanged);
    }
    if (err != EINVAL && err != ENOSYS) return refuse(platform::errno_text(err));
    // A file system that cannot exchange: the check and the rename are two steps.
    struct stat st {};
    const int looked = disk_->stat(folder, name, st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 || identity_from(st) != *expect) return refuse(kTargetChanged);
    err = disk_->rename(folder, part.c_str(), folder, name, 0);
  } else {
    err = disk_->rename(folder, part.c_str(), folder, name, 0);
  }
  if (err != 0) return refuse(platform::errno_text(err));
  return placed(rel, *held);
}

platform::FileIdentity SyncFolder::placed(std::string_view rel, Holder& held) {
  forget(rel);
  struct stat st {};
  const int err = disk_->stat(held.folder, held.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  // The folder just reached serves the next look in it.
  const size_t slash = rel.rfind('/');
  if (held.own.get() >= 0 && rel.find("//") == std::string_view::npos)
    keep(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash),
         std::move(held.own));
  if (err != 0 || !S_ISREG(st.st_mode)) return {};
  return identity_from(st);
}

void SyncFolder::drop_partial(std::string_view rel) {
  auto held = kept_holder(rel);
  if (!held || held->way != LocalKind::folder) return;
  (void)disk_->unlink(held->folder, part_name(held->name).c_str(), 0);
}

// ---- the walk ----

Result<std::vector<SyncFolder::WalkEntry>> SyncFolder::list(int dir) {
  std::vector<DiskEntry> raw;
  if (const int err = disk_->list(dir, raw); err != 0) return fail(platform::errno_text(err));
  std::vector<WalkEntry> entries;
  entries.reserve(raw.size());
  for (const DiskEntry& entry : raw) {
    if (walk_skips(entry.name)) continue;
    const std::string_view why = unlisted_reason(entry.name);
    // A name passed over needs only its kind, which the directory entry mostly gives.
    LocalItem item;
    if (!why.empty() && entry.type != DT_UNKNOWN) {
      item.kind = entry.type == DT_DIR ? LocalKind::folder
                  : entry.type == DT_REG ? LocalKind::file
                                         : LocalKind::other;
    } else {
      struct stat st {};
      const int err = disk_->stat(dir, entry.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
      if (platform::is_missing(err)) continue;  // gone since it was listed
      if (err != 0) {
        // An entry that is passed over anyway is named as one the user may have made.
        if (why.empty()) return fail(platform::errno_text(err));
        entries.push_back(WalkEntry{entry.name, LocalItem{LocalKind::file, {}}, why});
        continue;
      }
      item = item_from(st);
    }
    if (item.kind == LocalKind::file || item.kind == LocalKind::folder)
      entries.push_back(WalkEntry{entry.name, item, why});
  }
  return entries;
}

std::expected<platform::UniqueFd, int> SyncFolder::open_level(const std::vector<Level>& stack,
                                                    const std::string& name) {
  size_t from = stack.size();
  while (from > 0 && stack[from - 1].fd.get() < 0) --from;
  if (from == 0) return std::unexpected(EBADF);  // the root level always keeps its own
  platform::UniqueFd at;
  int dir = stack[from - 1].fd.get();
  for (size_t i = from; i <= stack.size(); ++i) {
    const std::string& step = i < stack.size() ? stack[i].name : name;
    const int flags = i < stack.size() ? kFolderFlags : kListFlags;
    auto next = disk_->open(dir, step.c_str(), flags);
    if (!next) return std::unexpected(next.error());
    at = platform::UniqueFd(*next);
    dir = at.get();
  }
  return at;
}

Result<void> SyncFolder::walk(std::string_view prefix, std::vector<std::string>& folders,
                              std::vector<std::string>& files, std::vector<Unlisted>* unlisted) {
  if (root_fd_.get() < 0) return fail(platform::errno_text(root_error_));
  auto top_fd = disk_->open(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!top_fd) return fail(platform::errno_text(top_fd.error()));
  platform::UniqueFd top(*top_fd);
  auto top_entries = list(top.get());
  if (!top_entries) return fail(top_entries.error());
  const bool keep = prefix.empty();  // what is found is kept only under its own relative path
  if (keep) known_.clear();
  const size_t room = longest_rel(root_);
  // An explicit stack, so a folder tree of any depth walks in the same order as recursion.
  std::vector<Level> stack;
  stack.push_back(Level{std::move(top), "", std::string(prefix), 0, std::move(*top_entries)});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    const WalkEntry& entry = level.entries[level.next++];
    const std::string shown = entry.why.empty() ? std::string() : text::lossy_utf8(entry.name);
    const std::string_view listed = entry.why.empty() ? std::string_view(entry.name) : shown;
    std::string rel;
    rel.reserve(level.rel.size() + 1 + listed.size());
    if (!level.rel.empty()) rel.append(level.rel).append(1, '/');
    rel.append(listed);
    const size_t below = (level.below == 0 ? 0 : level.below + 1) + entry.name.size();
    const std::string_view why = !entry.why.empty() ? entry.why
                                 : below > room     ? std::string_view(kPathTooLong)
                                                    : std::string_view();
    if (!why.empty()) {
      if (unlisted) unlisted->push_back(Unlisted{std::move(rel), why});
      continue;
    }
    if (keep) known_.add(rel, entry.item);  // the walk lists each path once
    if (entry.item.kind == LocalKind::file) {
      files.push_back(std::move(rel));
      continue;
    }
    folders.push_back(rel);
    auto opened = open_level(stack, entry.name);
    if (!opened) return fail(platform::errno_text(opened.error()));
    auto inner = list(opened->get());
    if (!inner) return fail(inner.error());
    if (stack.size() >= kOpenLevels) *opened = platform::UniqueFd();
    const std::string name = entry.name;
    stack.push_back(Level{std::move(*opened), name, std::move(rel), below, std::move(*inner)});
  }
  return {};
}

Result<void> walk_local(const fs::path& folder, std::string_view prefix,
                        std::vector<std::string>& folders, std::vector<std::string>& files,
                        std::vector<Unlisted>* unlisted) {
  return SyncFolder(folder).walk(prefix, folders, files, unlisted);
}

}  // namespace cloud
