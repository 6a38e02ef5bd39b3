#include "sync/moves.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/paths.h"
#include "service/download.h"
#include "service/remote_items.h"
#include "state/store.h"
#include "sync/paths.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;

// ---- relative paths as text ----

// `path` (at or under `from`) moved to lie under `to`.
std::string moved(const std::string& path, const std::string& from, const std::string& to) {
  return to + path.substr(from.size());
}

// Moves every listed path at or under `from` the same way as the folder.
void move_listed(std::vector<std::string>& paths, const std::string& from, const std::string& to) {
  for (std::string& path : paths) {
    if (at_or_under(path, from)) path = moved(path, from, to);
  }
}

std::vector<std::string> seen_paths(const SeenMap& seen) {
  std::vector<std::string> paths;
  paths.reserve(seen.size());
  for (const auto& [id, item] : seen) paths.push_back(item.rel_path);
  return paths;
}

// ---- the sync folder, never through a symbolic link ----

// The components of a relative path, leaving out the pieces join_rel drops.
std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view part = rel.substr(start, slash - start);
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

bool is_link(int folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A subfolder opened without following a link; `create` makes it when missing. Fails with the
// errno value, ELOOP when a symbolic link stands in its place.
std::expected<UniqueFd, int> open_subfolder(int folder, const std::string& name, bool create) {
  if (create && ::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(errno);
  }
  const int fd = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(is_link(folder, name) ? ELOOP : err);
  }
  return UniqueFd(fd);
}

// The folder that holds the item `rel`, reached from the sync folder one component at a time
// (so a link swapped in on the way is met, not followed), and the item's name in it.
struct Holder {
  UniqueFd folder;
  std::string name;
};

std::expected<Holder, int> open_holder(const fs::path& sync_dir, std::string_view rel,
                                       bool create) {
  std::vector<std::string> parts = components(rel);
  if (parts.empty()) return std::unexpected(EINVAL);
  UniqueFd folder(::open(sync_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_subfolder(folder.get(), parts[i], create);
    if (!next) return std::unexpected(next.error());
    folder = std::move(*next);
  }
  return Holder{std::move(folder), std::move(parts.back())};
}

// What lies at `rel`; None also when its metadata cannot be read or the way to it runs
// through a symbolic link.
enum class Entry { None, Folder, File, Link, Other };

Entry entry_at(const fs::path& sync_dir, std::string_view rel) {
  auto holder = open_holder(sync_dir, rel, false);
  if (!holder) return Entry::None;
  struct stat st;
  if (::fstatat(holder->folder.get(), holder->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Entry::None;
  }
  if (S_ISDIR(st.st_mode)) return Entry::Folder;
  if (S_ISREG(st.st_mode)) return Entry::File;
  return S_ISLNK(st.st_mode) ? Entry::Link : Entry::Other;
}

// Something that the pass may read is at `rel` (a link there counts as nothing).
bool present(const fs::path& sync_dir, std::string_view rel) {
  const Entry entry = entry_at(sync_dir, rel);
  return entry != Entry::None && entry != Entry::Link;
}

// The content hash of the regular file at `rel`. Opened without blocking, so a pipe put in a
// file's place is refused rather than waited on.
Result<std::string> hash_local(const fs::path& sync_dir, std::string_view rel) {
  auto holder = open_holder(sync_dir, rel, false);
  if (!holder) return fail(platform::errno_text(holder.error()));
  UniqueFd file(::openat(holder->folder.get(), holder->name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail(platform::errno_text(errno));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(platform::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  Sha256 hash;
  if (auto fed = hash_file_prefix(file.get(), UINT64_MAX, hash); !fed) return fail(fed.error());
  return hash.hex_digest();
}

// ---- telling the account ----

// Sends the move of `id` to `target`. False when it was held back (the new parent has no remote
// id yet) or refused (an error line); either way the id is in settled_ids.
bool send_move(PassState& pass, const std::string& id, const std::string& target) {
  const std::string name = name_of(target);
  std::optional<std::string> parent_id;
  if (auto parent = parent_path(target)) {
    if (const std::string* known = pass.paths.id_at(*parent)) parent_id = *known;
    if (!parent_id) {
      pass.settled_ids.insert(id);
      return false;
    }
  }
  auto renamed = rename_remote(pass.client, pass.token, id, name, parent_id);
  if (!renamed) {
    pass.report.error(name, renamed.error());
    pass.settled_ids.insert(id);
    return false;
  }
  return true;
}

// ---- step 1: remote folder moves mirrored in the sync folder ----

std::vector<std::string> folder_ids(const PassState& pass) {
  std::vector<std::string> ids;
  if (!pass.nodes) return ids;
  for (const RemoteNode& node : *pass.nodes) {
    if (node.kind == "folder") ids.push_back(node.id);
  }
  return ids;
}

Result<void> mirror_folder_move(PassState& pass, const std::string& id) {
  const std::string* now_at = pass.paths.path_of(id);
  const Seen* seen = pass.saved.seen_of(id);
  if (!now_at || !seen) return {};
  const std::string old = seen->rel_path;
  const std::string now = *now_at;
  // A folder cannot be renamed into itself (D moved to D/E once a new D took its name); its
  // files follow one by one through reconciliation instead.
  if (old == now || at_or_under(now, old)) return {};
  if (entry_at(pass.sync_dir, old) != Entry::Folder) return {};
  if (entry_at(pass.sync_dir, now) != Entry::None) return {};
  auto moved_here = move_local_folder(pass.sync_dir, old, now);
  if (!moved_here) return fail(moved_here.error());
  if (!*moved_here) return {};
  if (auto rewritten = rewrite_saved(pass, old, now); !rewritten) {
    // The saved paths still name the old place: putting the folder back keeps the next pass
    // from taking it for a local deletion.
    (void)move_local_folder(pass.sync_dir, now, old);
    return rewritten;
  }
  move_listed(pass.local_folders, old, now);
  move_listed(pass.local_files, old, now);
  pass.report.done(name_of(now));
  return {};
}

Result<void> mirror_remote_folder_moves(PassState& pass) {
  std::vector<std::string> ids = folder_ids(pass);
  sort_shallowest_first(ids, [&](const std::string& id) -> std::string_view {
    const Seen* seen = pass.saved.seen_of(id);
    return seen ? std::string_view(seen->rel_path) : std::string_view();
  });
  for (const std::string& id : ids) {
    if (auto mirrored = mirror_folder_move(pass, id); !mirrored) return mirrored;
  }
  return {};
}

// ---- step 2: local folder moves sent to the account ----

// Folders of the tree whose last-seen place is empty now, shallowest first.
std::vector<std::pair<std::string, std::string>> missing_folders(const PassState& pass) {
  std::vector<std::pair<std::string, std::string>> missing;
  for (const std::string& id : folder_ids(pass)) {
    const Seen* seen = pass.saved.seen_of(id);
    if (!seen || present(pass.sync_dir, seen->rel_path)) continue;
    missing.emplace_back(id, seen->rel_path);
  }
  sort_shallowest_first(missing, [](const auto& item) -> std::string_view { return item.second; });
  return missing;
}

// Same names are not enough: a folder of the same shape may hold other content. Every saved
// child file with a record must still hash, at the candidate, to the record's local hash.
bool same_files(const PassState& pass, const std::string& old, const std::string& candidate) {
  for (const auto& [id, seen] : pass.saved.seen()) {
    if (parent_path(seen.rel_path) != old) continue;
    const Record* record = pass.saved.record(id);
    if (!record) continue;
    auto hash = hash_local(pass.sync_dir, candidate + "/" + name_of(seen.rel_path));
    if (!hash || *hash != record->local_sha) return false;
  }
  return true;
}

std::vector<std::string> folder_candidates(const PassState& pass,
                                           const std::vector<std::string>& local_paths,
                                           const std::unordered_set<std::string>& claimed,
                                           const std::string& old,
                                           const std::set<std::string>& old_names) {
  std::vector<std::string> candidates;
  for (const std::string& folder : pass.local_folders) {
    if (pass.paths.has_path(folder) || claimed.contains(folder)) continue;
    if (names_under(local_paths, folder) != old_names) continue;
    if (same_files(pass, old, folder)) candidates.push_back(folder);
  }
  return candidates;
}

Result<void> send_local_folder_moves(PassState& pass) {
  const auto missing = missing_folders(pass);
  std::vector<std::string> local_paths = pass.local_folders;
  local_paths.insert(local_paths.end(), pass.local_files.begin(), pass.local_files.end());
  std::unordered_set<std::string> claimed;
  for (const auto& [id, old] : missing) {
    // Taken now, so that moves made earlier in this loop are already in the saved paths.
    const std::set<std::string> old_names = names_under(seen_paths(pass.saved.seen()), old);
    if (old_names.empty()) continue;
    const auto candidates = folder_candidates(pass, local_paths, claimed, old, old_names);
    if (candidates.empty()) continue;
    if (candidates.size() > 1) {
      pass.settled_ids.insert(id);
      continue;
    }
    const std::string& target = candidates.front();
    // Renamed on both sides: the tree already has the remote's new place, which moves too.
    const std::string* tree_at = pass.paths.path_of(id);
    const std::string tree_path = tree_at ? *tree_at : old;
    if (!send_move(pass, id, target)) continue;
    claimed.insert(target);
    retarget_paths(pass, old, target);
    if (tree_path != old && tree_path != target) retarget_paths(pass, tree_path, target);
    if (auto rewritten = rewrite_saved(pass, old, target); !rewritten) return rewritten;
    pass.report.done(name_of(target));
  }
  return {};
}

// ---- file moves ----

using HashIndex = std::unordered_map<std::string, std::vector<std::string>>;

// Every local file the account does not know, by content. A file that cannot be read is an
// error line; `unreadable` tells the caller one was passed over.
HashIndex hash_unknown_files(const PassState& pass, bool& unreadable) {
  // A file at a record's path (a kept conflict copy) is no unknown file: taken for a moved one,
  // it would be renamed into that remote file and then overwritten by its changes.
  std::unordered_set<std::string> recorded;
  for (const auto& [id, record] : pass.saved.records()) recorded.insert(record.rel_path);
  HashIndex index;
  for (const std::string& file : pass.local_files) {
    if (pass.paths.has_path(file) || recorded.contains(file)) continue;
    auto hash = hash_local(pass.sync_dir, file);
    if (!hash) {
      pass.report.error(name_of(file), hash.error());
      unreadable = true;
      continue;
    }
    index[*hash].push_back(file);
  }
  return index;
}

// The saved rows and entries first, as one write, then the pass's paths.
Result<void> record_file_move(PassState& pass, const std::string& id, const std::string& target) {
  if (auto saved = pass.saved.move_file(id, target); !saved) return saved;
  pass.paths.insert(id, target);
  pass.report.done(name_of(target));
  return {};
}

Result<void> settle_file_move(PassState& pass, const IdSet& file_ids, HashIndex& index,
                              const std::string& id) {
  if (!file_ids.contains(id)) return {};  // also the pseudo records of kept conflict copies
  const Record* found = pass.saved.record(id);
  if (!found) return {};
  const Record record = *found;
  if (record.local_sha.empty() || present(pass.sync_dir, record.rel_path)) return {};

  std::vector<std::string> candidates;
  if (const auto same = index.find(record.local_sha); same != index.end()) {
    std::ranges::copy_if(same->second, std::back_inserter(candidates),
                         [&](const std::string& file) { return !pass.paths.has_path(file); });
  }
  if (candidates.empty()) return {};
  if (candidates.size() > 1) {
    pass.settled_ids.insert(id);
    return {};
  }
  const std::string target = candidates.front();
  if (!send_move(pass, id, target)) return {};
  std::erase(index[record.local_sha], target);
  return record_file_move(pass, id, target);
}

// A file that could not be hashed may be where a missing file went: keep every missing one
// from the trash for this pass.
void hold_missing_files(PassState& pass) {
  for (const auto& [id, record] : pass.saved.records()) {
    if (!present(pass.sync_dir, record.rel_path)) pass.settled_ids.insert(id);
  }
}

}  // namespace

Result<void> settle_renames(PassState& pass) {
  if (auto mirrored = mirror_remote_folder_moves(pass); !mirrored) return mirrored;
  return send_local_folder_moves(pass);
}

Result<void> settle_file_renames(PassState& pass) {
  bool unreadable = false;
  HashIndex index = hash_unknown_files(pass, unreadable);
  if (pass.nodes) {
    IdSet file_ids;
    for (const RemoteNode& node : *pass.nodes) {
      if (node.kind == "file") file_ids.insert(node.id);
    }
    std::vector<std::string> ids;
    ids.reserve(pass.saved.records().size());
    for (const auto& [id, record] : pass.saved.records()) ids.push_back(id);
    for (const std::string& id : ids) {
      if (auto settled = settle_file_move(pass, file_ids, index, id); !settled) return settled;
    }
  }
  if (unreadable) hold_missing_files(pass);
  return {};
}

Result<void> rewrite_saved(PassState& pass, const std::string& from, const std::string& to) {
  return pass.saved.move_paths(from, to);
}

void retarget_paths(PassState& pass, const std::string& from, const std::string& to) {
  pass.paths.move(from, to);
}

Result<bool> move_local_folder(const fs::path& sync_dir, const std::string& from,
                               const std::string& to) {
  auto source = open_holder(sync_dir, from, false);
  if (!source) {
    if (source.error() == ELOOP) return false;
    return fail(platform::errno_text(source.error()));
  }
  auto target = open_holder(sync_dir, to, true);
  if (!target) {
    if (target.error() == ELOOP) return false;
    return fail(platform::errno_text(target.error()));
  }
  if (::renameat2(source->folder.get(), source->name.c_str(), target->folder.get(),
                  target->name.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // Something took the new place; or the file system cannot rename without replacing, and the
  // folder's files then follow one by one through reconciliation instead.
  if (errno == EEXIST || errno == EINVAL || errno == ENOSYS) return false;
  return fail(platform::errno_text(errno));
}

std::set<std::string> names_under(const std::vector<std::string>& paths,
                                  const std::string& folder) {
  std::set<std::string> names;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || std::string_view(path).substr(0, slash) != folder) continue;
    names.insert(path.substr(slash + 1));
  }
  return names;
}

}  // namespace cloud
