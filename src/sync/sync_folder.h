// The sync folder as the engine sees it: every look at and change of an item inside it goes
// through one SyncFolder, over a Disk (disk.h) that tests can make fail.
//
// What callers may rely on, whatever the file system does meanwhile:
// - Nothing inside the folder is read, written, created or removed through a symbolic link:
//   every item is reached from the folder's own descriptor one component at a time, each
//   opened without following a link, so a link swapped in after a look is met at the action.
//   (A look and the removal of a partial file may use the folder the call just before them
//   reached in the same folder; whatever makes a partial file, puts in place, moves, removes,
//   hashes or opens to send reaches its folder afresh.)
// - A look answers one thing for one case: `link` when the item or a folder on its way is a
//   symbolic link, `missing` only when nothing exists (a file on the way counts), and the
//   system's text for anything that cannot be read.
// - A move or a placed download never replaces what appeared at its target after the caller
//   looked (RENAME_NOREPLACE, or a hard link where the file system lacks it), and a download
//   replaces an existing file only while it still has the identity the caller saw (checked
//   after an exchange of the two, RENAME_EXCHANGE, so a late write is not lost either).
//
// The walk keeps what it found (kind, size, modification time, device and inode of each item it
// lists), and looks answer from that until this object changes the item; the folders it saw or
// made are made again by nobody. So an idle pass reads the folder once, and only an action
// touches an item again. A SyncFolder lives for one pass, on the pass's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/files.h"
#include "sync/failure.h"
#include "service/download.h"
#include "sync/disk.h"
#include "sync/local_fs.h"
#include "sync/paths.h"
#include "sync/walk_table.h"

namespace cloud {

// What lies at a relative path.
enum class LocalKind { missing, file, folder, link, other };

struct LocalItem {
  LocalKind kind = LocalKind::missing;
  platform::FileIdentity identity{};  // of a file or folder (no identity for made folders)
};

class SyncFolder {
 public:
  // The folder at `root` as it is now (following a link there); found() tells whether it is a
  // folder at all.
  explicit SyncFolder(std::filesystem::path root, Disk& disk = system_disk());

  const std::filesystem::path& root() const { return root_; }
  bool found() const { return identity_.has_value(); }
  // True while a folder was found and the same folder still stands at the root path.
  bool intact() const;

  // Lists every folder and file below the root as walk_local describes, and keeps what it found.
  Result<void> walk(std::string_view prefix, std::vector<std::string>& folders,
                    std::vector<std::string>& files, std::vector<Unlisted>* unlisted = nullptr);

  // Room for a walk that finds about `count` items (the tree's size is a fair guess), so that
  // what it keeps does not grow by doubling, with the old and new room both held for a moment.
  void expect(size_t count) { known_.reserve(count); }

  // What lies at `rel` (see above). Answered from the walk while this object did not change the
  // item since.
  Result<LocalItem> look(std::string_view rel);
  // What the walk found at `rel` (or the folder this object made there), while this object did
  // not change it since; null for nothing known.
  const LocalItem* walked(std::string_view rel) const;
  // The same as look, asked of the disk now: for a look just before an action. The folder
  // holding `rel` may be the one reached by the call just before, when that was in it.
  Result<LocalItem> look_now(std::string_view rel);

  // The content hash of the regular file at `rel`, and the identity of what was hashed (read
  // from the open file before its content, with the file clock read just before that look).
  // Opened without following a link and without blocking on a pipe.
  // Errors: kBehindLink, "Not a regular file", the system's text.
  Result<std::string> hash(std::string_view rel, platform::FileIdentity* hashed = nullptr);

  // The regular file at `rel` opened for reading, reached afresh without following a link (and
  // without blocking on a pipe), with its identity as the open file has it: what an upload
  // sends is read through it. Errors: kBehindLink, "Is a directory", "Not a regular file", the
  // system's text.
  struct OpenFile {
    platform::UniqueFd fd;
    platform::FileIdentity identity;
  };
  Result<OpenFile> open_file(std::string_view rel);

  // Makes the folders above `rel` that are missing (0777 before the file-creation mask). The
  // root itself is never made. Failures: behind_link (kBehindLink) for a link on the way,
  // not_a_folder ("Not a directory") for a file or anything else but a folder on the way, the
  // system's text otherwise.
  Checked<void> make_parents(std::string_view rel);
  // The same for `rel` itself and the folders above it.
  Checked<void> make_folder(std::string_view rel);

  // Moves the item `from` to `to`, making the folders above `to`, never replacing anything at
  // `to`. False, with nothing moved, when `to` is taken, a link lies on either way, or the file
  // system cannot rename without replacing (EINVAL, ENOSYS). Errors: the system's text.
  Result<bool> move_folder(std::string_view from, std::string_view to);

  // Moves the file `from` to `to`, whose folder exists, never replacing anything at `to` (where
  // the file system lacks that rename, a hard link and the removal of `from` stand in). Errors:
  // kBehindLink for a link on either way, the system's text ("File exists" when `to` is taken).
  Result<void> move_file(std::string_view from, std::string_view to);

  // Removes the regular file at `rel` when it still has the identity `expected`; false (kept)
  // when anything else lies there now. Errors: kBehindLink, the system's text.
  Result<bool> remove_file(std::string_view rel, const platform::FileIdentity& expected);
  // Removes the folder at `rel` when it is empty; false when it holds anything.
  Result<bool> remove_folder(std::string_view rel);

  // Downloads into the partial file beside `rel` (made afresh, exclusively, in the folder that
  // holds `rel`, which is made when missing) and returns the digest `fetch` answers; the
  // partial file stays for place_partial or drop_partial. On an error it is gone (but for the
  // bytes of a body that broke off, as download_partial leaves them).
  using Fetch = std::function<Result<std::string>(const PartialFile&)>;
  Result<std::string> fetch_partial(std::string_view rel, const Fetch& fetch);
  // Puts the partial file of `rel` in its place, through the folders reached again (a link
  // swapped in on the way since the download began is met here). kAbsentTarget: only where
  // nothing exists; an identity: only over a file that still has it; nothing: over whatever
  // file lies there. When the guard fails the partial file is removed and the error is
  // kTargetChanged; on other errors it is removed as well, also from the folder the download
  // was made in when that was moved away since (the target that the exchange could not swap
  // back, at the partial file's name, stays). Answers the identity of the file at `rel` looked at right after it was put
  // there (all zero when that look failed or found no regular file).
  Result<platform::FileIdentity> place_partial(
      std::string_view rel, const std::optional<platform::FileIdentity>& expect);
  void drop_partial(std::string_view rel);

 private:
  struct Holder;
  struct Level;
  struct WalkEntry;
  Result<Holder> holder(std::string_view rel, bool create);
  Result<Holder> kept_holder(std::string_view rel);
  // The regular file or whatever else lies at `rel`, opened to read through the folders reached
  // now, no link followed. Errors: kBehindLink, the system's text.
  Result<platform::UniqueFd> open_to_read(std::string_view rel);
  void keep(std::string_view folder, platform::UniqueFd fd);
  void drop_kept(std::string_view folder);
  platform::FileIdentity placed(std::string_view rel, Holder& held);
  Result<Holder> reach(const std::vector<std::string>& folders, bool create);
  Checked<void> make_chain(std::string_view folder);
  Result<std::vector<WalkEntry>> list(int dir);
  std::expected<platform::UniqueFd, int> open_level(const std::vector<Level>& stack, const std::string& name);
  void forget(std::string_view rel, bool below = false);

  // The folder reached last (by its relative path, "" for the root), open: a download put in
  // place and the next look in that folder reach it once. Whatever makes a partial file, puts
  // something in place, moves or removes reaches its folders again; moving or removing a folder
  // drops it.
  struct Kept {
    std::string rel;
    platform::UniqueFd fd;
  };
  Kept kept_;

  std::filesystem::path root_;
  Disk* disk_;
  std::optional<FolderIdentity> identity_;
  platform::UniqueFd root_fd_;
  int root_error_ = 0;  // why the root could not be opened
  // What the walk found (and folders this object made), by relative path.
  WalkTable<LocalItem> known_;
};

// Lists every folder and file below `folder`, appending their relative paths (each `prefix`,
// "/" and the entry's path below `folder`; no "/" when `prefix` is empty) to `folders` and
// `files`. A folder comes before everything inside it, and a subfolder's contents come at the
// place of its entry; entries are taken in the order the system lists them, unsorted.
//
// Passed over silently, and never read further: names walk_skips gives, symbolic links (never
// followed), anything neither a regular file nor a folder, and entries gone before they could be
// looked at. Passed over and appended to `unlisted` (when given), a folder without its contents:
// files and folders whose names unlisted_reason refuses, and those whose relative path below
// `folder` is longer than longest_rel(folder). Each listed entry is looked at once (lstat).
//
// The first folder that cannot be listed, or entry that cannot be read, ends the whole walk
// with the system's error text; the lists then keep what was appended before.
Result<void> walk_local(const std::filesystem::path& folder, std::string_view prefix,
                        std::vector<std::string>& folders, std::vector<std::string>& files,
                        std::vector<Unlisted>* unlisted = nullptr);

}  // namespace cloud
