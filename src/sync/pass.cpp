#include "sync/pass.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/download.h"
#include "service/remote_items.h"
#include "service/transport.h"
#include "service/upload.h"
#include "state/folders.h"
#include "state/icons.h"
#include "state/notices.h"
#include "state/status.h"
#include "state/token.h"
#include "sync/cache_pass.h"
#include "sync/local_fs.h"
#include "sync/moves.h"
#include "sync/paths.h"
#include "sync/reconcile.h"

namespace fs = std::filesystem;

namespace cloud {
namespace {

constexpr char kFolderNotAvailable[] = "Folder is not available";

bool is_hold(const std::string& id) { return id.starts_with(kHoldPrefix); }

std::optional<std::string> lookup(const PathIds& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The parent's remote id of a relative path: nothing at the top level (the account's top), an
// error when the parent is not known remotely.
Result<std::optional<std::string>> parent_id_of(const PassState& pass, const std::string& rel) {
  auto parent = parent_path(rel);
  if (!parent) return std::optional<std::string>();
  auto id = lookup(pass.path_ids, *parent);
  if (!id) return fail(kFolderNotAvailable);
  return id;
}

// ---- steps before the tree: flags, token, folder, pass start ----

void mark_pass_start(const fs::path& sync_dir) {
  const std::string folder = text::lossy_utf8(sync_dir.native());
  patch_status([&](DesktopStatus& s) {
    s.signed_in = true;
    s.folder = folder;
    s.errors.clear();
    s.progress = 0;
  });
}

Result<TreeBody> fetch_tree(platform::HttpClient& client, const std::string& token) {
  return read_outcome<TreeBody>(get(client, token, {}, timeouts().tree_pass), kNotConnected);
}

void apply_account(const TreeBody& tree) {
  patch_status([&](DesktopStatus& s) {
    s.email = tree.user.email;
    s.name = tree.user.name;
    s.plan = tree.user.plan;
    s.devices = tree.devices;
    apply_space(s, tree.space.used_bytes, tree.space.quota_bytes, tree.group);
  });
}

Result<void> load_saved_state(PassState& pass) {
  auto seen = load_seen(pass.db);
  if (!seen) return fail(seen.error());
  auto records = load_records(pass.db);
  if (!records) return fail(records.error());
  pass.seen_map = std::move(*seen);
  pass.record_map = std::move(*records);
  return {};
}

// Only paths that fit on this computer count: a remote item too deep or too long for the sync
// folder has no path, and its line (one for the first item of each such chain) tells the user.
void build_path_maps(PassState& pass) {
  PathMap seen_paths;
  seen_paths.reserve(pass.seen_map.size());
  for (const auto& [id, seen] : pass.seen_map) seen_paths.emplace(id, seen.rel_path);
  std::vector<std::string> too_long;
  pass.node_paths = build_paths(*pass.nodes, seen_paths, longest_rel(pass.sync_dir), &too_long);
  pass.path_ids.reserve(pass.node_paths.size());
  for (const auto& [id, rel] : pass.node_paths) pass.path_ids.emplace(rel, id);

  const IdSet long_ids(too_long.begin(), too_long.end());
  for (const RemoteNode& node : *pass.nodes) {
    if (!long_ids.contains(node.id)) continue;
    std::string rel = clean_name(node.name).value_or(node.name);
    if (node.parent_id) {
      const auto parent = pass.node_paths.find(*node.parent_id);
      if (parent != pass.node_paths.end()) rel = parent->second + "/" + rel;
    }
    pass.unsynced.push_back(Unlisted{std::move(rel), kPathTooLong});
  }
}

// ---- remote deletions ----

// True when the local file holds what was last synced for the id (so removing it loses nothing).
bool holds_synced_content(const PassState& pass, const std::string& id, const fs::path& local,
                          const platform::FileIdentity& identity) {
  // A frozen conflict's local side was never agreed on, whatever the cache kept from before it;
  // nor is a local file changed after the agreement by a change that never went up, even when it
  // holds the agreed version again.
  auto record = pass.record_map.find(id);
  if (record != pass.record_map.end() &&
      (record->second.base_sha == "conflict" || local_change_unsent(record->second)))
    return false;
  if (auto cached = cached_sync(id); cached && cached->vouches_for(identity)) return true;
  if (record == pass.record_map.end()) return false;
  auto sha = file_sha256(local);
  return sha && *sha == record->second.local_sha;
}

enum class Removal { nothing_there, removed, kept };

// Removes the local copy of an item deleted remotely, when that loses nothing: a file only when
// its content is the last synced one, a folder only when it is empty (its contents went before
// it, deepest first). Anything else stays, and is uploaded again as new.
Result<Removal> remove_local_copy(const PassState& pass, const std::string& id,
                                  const std::string& rel) {
  if (behind_link(pass.sync_dir, rel)) return fail(kBehindLink);
  const fs::path local = join_rel(pass.sync_dir, rel);
  auto identity = platform::identity_of(local);
  if (!identity) {
    if (platform::is_missing(identity.error())) return Removal::nothing_there;
    return fail(platform::errno_text(identity.error()));
  }
  struct stat st;
  const bool is_folder = ::lstat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (is_folder) {
    if (::rmdir(local.c_str()) == 0) return Removal::removed;
    if (errno == ENOTEMPTY || errno == EEXIST) return Removal::kept;
    return fail(platform::errno_text(errno));
  }
  if (!identity->regular || !holds_synced_content(pass, id, local, *identity)) {
    return Removal::kept;
  }
  if (::unlink(local.c_str()) != 0) return fail(platform::errno_text(errno));
  return Removal::removed;
}

Result<void> apply_remote_deletions(PassState& pass, const IdSet& tree_ids) {
  std::vector<std::pair<std::string, std::string>> gone;
  for (const auto& [id, seen] : pass.seen_map)
    if (!is_hold(id) && !tree_ids.contains(id)) gone.emplace_back(id, seen.rel_path);
  sort_deepest_first(gone, [](const auto& item) -> const std::string& { return item.second; });
  for (const auto& [id, rel] : gone) {
    set_deleting(name_of(rel));
    auto removal = remove_local_copy(pass, id, rel);
    if (!removal && removal.error() != kBehindLink) {
      note_error(name_of(rel), removal.error());  // the seen row stays: a later pass tries again
      continue;
    }
    // Behind a link lies nothing of ours to remove; the item is forgotten, so its stale row can
    // never remove what another item puts at that path later.
    if (!removal) note_error(name_of(rel), removal.error());
    if (removal && *removal != Removal::nothing_there) work_count::WORK.fetch_add(1);
    if (auto forgotten = forget_remote(pass.db, id); !forgotten) return forgotten;
    pass.record_map.erase(id);
  }
  return {};
}

// Records of items the tree no longer lists that no pass ever saw listed: uploaded, or
// downloaded by a pass that ended before its seen rows, and gone from the account before the
// next pass. Nothing says the item was deleted remotely rather than never seen, so its local
// file stays; without the record it is no longer taken for a synced file, and goes up again as
// new.
Result<void> forget_unseen_gone(PassState& pass, const IdSet& tree_ids) {
  std::vector<std::string> gone;
  for (const auto& [id, record] : pass.record_map)
    if (!is_hold(id) && !tree_ids.contains(id) && !pass.seen_map.contains(id)) gone.push_back(id);
  for (const std::string& id : gone) {
    if (auto forgotten = forget_remote(pass.db, id); !forgotten) return forgotten;
    pass.record_map.erase(id);
  }
  return {};
}

// ---- new local folders ----

Result<void> create_new_local_folders(PassState& pass) {
  std::vector<std::string> folders = pass.local_folders;
  sort_shallowest_first(folders, [](const std::string& rel) -> const std::string& { return rel; });
  const auto count = static_cast<uint32_t>(folders.size());
  for (const std::string& rel : folders) {
    if (pass.path_ids.contains(rel)) continue;
    auto parent = parent_id_of(pass, rel);
    if (!parent) return fail(parent.error());
    const std::string name = name_of(rel);
    set_active(name, count);
    auto made = mkdir_remote(pass.client, pass.token, *parent, name);
    if (!made) {
      note_error(name, made.error());
      continue;
    }
    pass.path_ids[rel] = made->id;
    note_done(name);
  }
  return {};
}

// ---- local deletions ----

// The tree's nodes by id (the first node of each id) and by parent, for lookups and subtrees
// without scanning the whole list each time.
class TreeIndex {
 public:
  explicit TreeIndex(const std::vector<RemoteNode>& nodes) {
    by_id_.reserve(nodes.size());
    for (const RemoteNode& node : nodes) {
      if (!by_id_.emplace(node.id, &node).second) continue;
      if (node.parent_id) children_[*node.parent_id].push_back(&node);
    }
  }

  const RemoteNode* find(const std::string& id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  // Every node below `id`, at most 64 levels down (a loop of parent ids ends there too).
  std::vector<const RemoteNode*> below(const std::string& id) const {
    std::vector<const RemoteNode*> found;
    std::vector<const std::string*> level{&id};
    for (int depth = 0; depth < 64 && !level.empty(); ++depth) {
      std::vector<const std::string*> next;
      for (const std::string* parent : level) {
        auto it = children_.find(*parent);
        if (it == children_.end()) continue;
        for (const RemoteNode* child : it->second) {
          if (child->id == id) continue;
          found.push_back(child);
          next.push_back(&child->id);
        }
      }
      level = std::move(next);
    }
    return found;
  }

 private:
  std::unordered_map<std::string, const RemoteNode*> by_id_;
  std::unordered_map<std::string, std::vector<const RemoteNode*>> children_;
};

// A remote file may go to the trash only when its content is the version this computer last saw;
// a newer remote version is downloaded again instead.
bool file_seen_as_is(const PassState& pass, const RemoteNode& node) {
  auto record = pass.record_map.find(node.id);
  return record != pass.record_map.end() && node.sha256 &&
         *node.sha256 == record->second.remote_sha;
}

// A folder may go to the trash only when every file below it is a version this computer saw.
bool folder_seen_as_is(const PassState& pass, const TreeIndex& tree, const RemoteNode& folder) {
  for (const RemoteNode* node : tree.below(folder.id)) {
    if (pass.settled_ids.contains(node->id)) return false;  // held back: never trashed this pass
    if (node->kind == "file" && !file_seen_as_is(pass, *node)) return false;
  }
  return true;
}

// Whether an item of `kind` saved at `local` is gone from this computer: nothing is there (a
// file on the way counts: below a file nothing exists, ENOTDIR), or a folder's place holds a
// file now. A link at the place stands for an item that is left alone. Fails with the errno
// value when the place cannot be read.
std::expected<bool, int> gone_locally(const fs::path& local, const std::string& kind) {
  struct stat st;
  if (::lstat(local.c_str(), &st) != 0) {
    if (platform::is_missing(errno)) return true;
    return std::unexpected(errno);
  }
  return kind == "folder" && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// The ids whose saved place is gone from the sync folder. Only "nothing of its kind is there"
// counts: an unreadable item adds an error line and is kept.
std::vector<std::string> locally_deleted(PassState& pass, const TreeIndex& tree) {
  std::vector<std::string> ids;
  for (const auto& [id, seen] : pass.seen_map) {
    const RemoteNode* node = tree.find(id);
    if (is_hold(id) || !node || pass.settled_ids.contains(id)) continue;
    if (behind_link(pass.sync_dir, seen.rel_path)) continue;
    auto gone = gone_locally(join_rel(pass.sync_dir, seen.rel_path), node->kind);
    if (!gone) {
      note_error(name_of(seen.rel_path), platform::errno_text(gone.error()));
      continue;
    }
    if (*gone) ids.push_back(id);
  }
  sort_shallowest_first(ids, [&](const std::string& id) -> std::string_view {
    auto it = pass.node_paths.find(id);
    return it == pass.node_paths.end() ? std::string_view() : std::string_view(it->second);
  });
  return ids;
}

// Trashed items give up their paths, so a new file made at one of them (where a folder was)
// goes up in this pass.
void free_paths_of(PassState& pass, const std::string& id) {
  auto path = pass.node_paths.find(id);
  if (path == pass.node_paths.end()) return;
  if (auto owner = pass.path_ids.find(path->second);
      owner != pass.path_ids.end() && owner->second == id) {
    pass.path_ids.erase(owner);
  }
}

Result<IdSet> send_local_deletions(PassState& pass, const TreeIndex& tree) {
  IdSet trashed;
  for (const std::string& id : locally_deleted(pass, tree)) {
    if (trashed.contains(id)) continue;
    auto path = pass.node_paths.find(id);
    const std::string name = path == pass.node_paths.end() ? "file" : name_of(path->second);
    const RemoteNode* node = tree.find(id);
    if (!node || !node->writable) continue;
    const bool unchanged = node->kind == "folder" ? folder_seen_as_is(pass, tree, *node)
                                                  : file_seen_as_is(pass, *node);
    if (!unchanged) continue;  // the remote version is newer: it comes back down instead
    set_deleting(name);
    auto sent = trash_remote(pass.client, pass.token, id);
    if (!sent) {
      if (!is_read_only(sent.error())) note_error(name, sent.error());
      continue;
    }
    trashed.insert(id);
    for (const RemoteNode* node : tree.below(id)) trashed.insert(node->id);
  }
  for (const std::string& id : trashed) {
    if (auto forgotten = forget_remote(pass.db, id); !forgotten) return fail(forgotten.error());
    pass.record_map.erase(id);
    free_paths_of(pass, id);
  }
  return trashed;
}

// ---- files replaced by folders ----

// The id of a synced file whose place on this computer holds a folder of the walk now, when
// that file may go: the tree gives it that path, this computer had it there, and nothing held
// it back.
std::optional<std::string> file_under_folder(const PassState& pass, const TreeIndex& tree,
                                             const std::string& rel) {
  const auto id = lookup(pass.path_ids, rel);
  if (!id || pass.settled_ids.contains(*id)) return std::nullopt;
  const RemoteNode* node = tree.find(*id);
  if (!node || node->kind != "file" || !node->writable) return std::nullopt;
  const auto seen = pass.seen_map.find(*id);
  const auto record = pass.record_map.find(*id);
  const bool was_here = (seen != pass.seen_map.end() && seen->second.rel_path == rel) ||
                        (record != pass.record_map.end() && record->second.rel_path == rel);
  if (!was_here) return std::nullopt;
  return id;
}

// A synced file whose place holds a folder now is gone from this computer: it goes to the trash
// before the new folders go up, so that the folder takes its name in the account. A version this
// computer never saw (changed in the account, or without a hash in the tree) is first kept
// beside the folder as a conflict copy. A file that cannot go (read only, refused) keeps its
// name, and the folder waits (reconciliation gives the file its error line).
Result<IdSet> trash_files_replaced_by_folders(PassState& pass, const TreeIndex& tree) {
  IdSet trashed;
  for (const std::string& rel : pass.local_folders) {
    const auto id = file_under_folder(pass, tree, rel);
    if (!id) continue;
    const RemoteNode& node = *tree.find(*id);
    if (!file_seen_as_is(pass, node)) {
      if (auto kept = keep_remote_version(pass, node, rel, node.sha256.value_or("")); !kept) {
        note_error(name_of(rel), kept.error());
        continue;
      }
    }
    set_deleting(name_of(rel));
    if (auto sent = trash_remote(pass.client, pass.token, *id); !sent) {
      if (!is_read_only(sent.error())) note_error(name_of(rel), sent.error());
      continue;
    }
    if (auto forgotten = forget_remote(pass.db, *id); !forgotten) return fail(forgotten.error());
    pass.record_map.erase(*id);
    free_paths_of(pass, *id);
    trashed.insert(*id);
  }
  return trashed;
}

// ---- remote folders and files ----

Result<void> create_remote_folders_locally(const PassState& pass,
                                           const std::vector<const RemoteNode*>& live) {
  std::vector<std::string> folders;
  for (const RemoteNode* node : live) {
    if (node->kind != "folder") continue;
    if (auto path = pass.node_paths.find(node->id); path != pass.node_paths.end())
      folders.push_back(path->second);
  }
  sort_shallowest_first(folders, [](const std::string& rel) -> const std::string& { return rel; });
  if (!folders.empty() && !folder_intact(pass)) return fail(kFolderGone);
  for (const std::string& rel : folders) {
    const fs::path local = join_rel(pass.sync_dir, rel);
    struct stat st;
    const bool taken = ::lstat(local.c_str(), &st) == 0;
    if (behind_link(pass.sync_dir, rel) || (taken && S_ISLNK(st.st_mode))) {
      note_error(name_of(rel), kBehindLink);
      continue;
    }
    // The user's file stays; the folder (not trashed: read only, or changed in the account)
    // waits until the name is free.
    if (taken && !S_ISDIR(st.st_mode)) {
      note_error(name_of(rel), kFileInTheWay);
      continue;
    }
    std::error_code ec;
    fs::create_directories(local, ec);
    // A file on the way: the folder at that file's place has its error line already.
    if (ec == std::errc::not_a_directory) continue;
    if (ec) return fail(io_error_text(ec));
  }
  for (const RemoteNode* node : live) {
    auto path = pass.node_paths.find(node->id);
    if (node->kind == "folder" && node->shared && path != pass.node_paths.end() &&
        !behind_link(pass.sync_dir, path->second)) {
      folder::paint_shared_icon(join_rel(pass.sync_dir, path->second));
    }
  }
  return {};
}

struct Progress {
  uint32_t total = 0;
  uint32_t remaining = 0;

  // Counts the next item before it is handled.
  void next() {
    if (remaining > 0) --remaining;
    set_progress(total - remaining, total);
  }
};

void reconcile_remote_files(PassState& pass, const std::vector<const RemoteNode*>& live,
                            Progress& progress) {
  for (const RemoteNode* node : live) {
    if (node->kind != "file") continue;
    progress.next();
    auto path = pass.node_paths.find(node->id);
    if (path == pass.node_paths.end()) continue;
    const std::string rel = path->second;  // reconciliation may change the maps
    if (auto done = reconcile_remote(pass, *node, rel, progress.remaining); !done)
      note_error(node->name, done.error());
  }
}

Result<void> upload_new_local_files(PassState& pass, const IdSet& tree_ids, Progress& progress) {
  // A file found under a taken name stands for the upload only when the tree did not list it:
  // then it was made since, by this very upload. One the tree listed has a place of its own,
  // and taking it for this file as well would pull the two places back and forth.
  const TakeFound made_since = [&](const RemoteNode& found) {
    return !tree_ids.contains(found.id);
  };
  std::unordered_set<std::string> recorded;
  for (const auto& [id, record] : pass.record_map) recorded.insert(record.rel_path);
  for (const std::string& rel : pass.local_files) {
    progress.next();
    if (pass.path_ids.contains(rel) || recorded.contains(rel)) continue;
    const std::string name = name_of(rel);
    set_active(name, progress.remaining);
    auto parent = parent_id_of(pass, rel);
    if (!parent) {
      note_error(name, parent.error());
      continue;
    }
    if (behind_link(pass.sync_dir, rel)) {
      note_error(name, kBehindLink);
      continue;
    }
    auto node = upload_new(pass.client, pass.token, *parent, join_rel(pass.sync_dir, rel), name,
                           true, made_since);
    if (!node) {
      note_error(name, node.error());
      continue;
    }
    if (!node->sha256 || node->sha256->empty()) {
      note_error(name, kNotStored);
      continue;
    }
    const std::string& sha = *node->sha256;
    if (auto saved = save_record(pass.db, node->id, rel, sha, sha, sha); !saved) return saved;
    pass.record_map[node->id] = Record{rel, sha, sha, sha};
    recorded.insert(rel);
    pass.path_ids[rel] = node->id;
    note_done(name);
  }
  return {};
}

// Seen rows for every live folder and file with a path, in one transaction. A row that already
// holds the item's path is left as it is, so an idle pass writes nothing.
Result<void> write_seen_rows(PassState& pass, const std::vector<const RemoteNode*>& live) {
  auto transaction = Transaction::begin(pass.db);
  if (!transaction) return fail(transaction.error());
  for (const RemoteNode* node : live) {
    if (node->kind != "folder" && node->kind != "file") continue;
    auto path = pass.node_paths.find(node->id);
    if (path == pass.node_paths.end()) continue;
    auto seen = pass.seen_map.find(node->id);
    if (seen != pass.seen_map.end() && seen->second.rel_path == path->second) continue;
    if (auto saved = save_seen(pass.db, node->id, path->second, node->kind); !saved) return saved;
  }
  return transaction->commit();
}

// ---- the end of a pass ----

// One line for each item kept out of step; the same item met on both sides is told once.
void note_unsynced(const PassState& pass) {
  std::unordered_set<std::string> told;
  for (const Unlisted& item : pass.unsynced) {
    if (!told.insert(item.rel + '\0' + std::string(item.why)).second) continue;
    note_error(name_of(item.rel), item.why);
  }
}

void finish_pass(bool user_requested, bool offline, const TreeBody& tree) {
  const size_t errors = snapshot().errors.size();
  const uint32_t work = work_count::WORK.load();
  patch_status([&](DesktopStatus& s) {
    s.active.clear();
    s.pending = 0;
    s.phase = offline ? "error" : "ready";
    if (offline) {
      s.message = kNotConnected;
    } else {
      s.progress = 100;
      s.message = errors > 0 ? "Finished with errors" : "Synced";
    }
    if (user_requested) {
      s.notice = !offline && errors == 0 && work == 0 ? "Your files are already synchronized."
                                                      : "";
    }
  });
  folder::paint_icon(errors > 0 || offline ? "plain" : "synced");
  if (offline) return;
  remember_revision(tree.revision);
  apply_notices(tree.notices);
}

// Everything after the tree is in hand and the store open.
Result<void> sync_with_tree(PassState& pass, const TreeBody& tree, bool folder_was_there) {
  IdSet tree_ids;
  tree_ids.reserve(tree.nodes.size());
  for (const RemoteNode& node : tree.nodes) tree_ids.insert(node.id);
  const TreeIndex index(tree.nodes);
  if (auto loaded = load_saved_state(pass); !loaded) return loaded;
  build_path_maps(pass);
  if (auto done = apply_remote_deletions(pass, tree_ids); !done) return done;
  if (auto done = forget_unseen_gone(pass, tree_ids); !done) return done;
  if (auto walked =
          walk_local(pass.sync_dir, "", pass.local_folders, pass.local_files, &pass.unsynced);
      !walked)
    return walked;
  if (auto settled = settle_renames(pass); !settled) return settled;
  // A sync folder that was missing at the start (deleted, renamed, unmounted) is no deletion of
  // everything in it: nothing goes to the trash, everything comes down again.
  IdSet trashed;
  if (folder_was_there && folder_intact(pass)) {
    auto replaced = trash_files_replaced_by_folders(pass, index);
    if (!replaced) return fail(replaced.error());
    trashed = std::move(*replaced);
  }
  if (auto made = create_new_local_folders(pass); !made) return made;
  if (auto settled = settle_file_renames(pass); !settled) return settled;

  if (folder_was_there && folder_intact(pass)) {
    auto sent = send_local_deletions(pass, index);
    if (!sent) return fail(sent.error());
    trashed.merge(*sent);
  } else {
    pass.settled_ids.insert(tree_ids.begin(), tree_ids.end());  // reconciliation trashes none
  }
  std::vector<const RemoteNode*> live;
  live.reserve(tree.nodes.size());
  for (const RemoteNode& node : tree.nodes)
    if (!trashed.contains(node.id)) live.push_back(&node);

  if (auto made = create_remote_folders_locally(pass, live); !made) return made;
  Progress progress;
  for (const RemoteNode* node : live)
    if (node->kind == "file") ++progress.total;
  progress.total += static_cast<uint32_t>(pass.local_files.size());
  progress.remaining = progress.total;
  reconcile_remote_files(pass, live, progress);
  if (auto uploaded = upload_new_local_files(pass, tree_ids, progress); !uploaded)
    return uploaded;
  note_unsynced(pass);
  return write_seen_rows(pass, live);
}

}  // namespace

std::string current_revision() {
  return revision_lock::REV.read([](const std::string& rev) { return rev; }).value_or("");
}

void remember_revision(const std::string& revision) {
  if (revision.empty()) return;
  revision_lock::REV.update([&](std::string& rev) { rev = revision; });
}

Result<void> run_sync() {
  if (stop_flag::STOP.load()) return {};
  const bool user_requested = manual_flag::MANUAL.exchange(false);
  work_count::WORK.exchange(0);
  const auto token = read_token();
  if (!token) return fail(kSignIn);
  auto planned = folder::sync_dir();
  if (!planned) return fail(planned.error());
  // A folder that is missing, or is another folder than the one synced last (removed and made
  // again, an unmounted mount point), is no deletion of everything that was in it.
  const bool folder_was_there = folder_identity(*planned) && is_synced_folder(*planned);
  auto sync_dir = folder::ensure_sync_dir();
  if (!sync_dir) return fail(sync_dir.error());
  mark_pass_start(*sync_dir);

  platform::HttpClient client = http_client();
  auto tree = fetch_tree(client, *token);
  if (!tree) return fail(tree.error());
  if (auto saved = save_profile(tree->user); !saved) return saved;
  apply_account(*tree);
  auto db = open_db();
  if (!db) return fail(db.error());
  const SyncCacheScope cache(db->get());

  auto folder = folder_identity(*sync_dir);
  if (!folder) return fail(kFolderGone);
  PassState pass{.client = client, .token = *token, .db = db->get(), .sync_dir = *sync_dir,
                 .folder = *folder, .nodes = &tree->nodes};
  if (auto done = sync_with_tree(pass, *tree, folder_was_there); !done) return done;
  if (folder_intact(pass)) mark_synced_folder(pass.sync_dir);
  finish_pass(user_requested, client.transport_failures() > 0, *tree);
  return {};
}

}  // namespace cloud
