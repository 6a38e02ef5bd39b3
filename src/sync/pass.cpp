#include "sync/pass.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/download.h"
#include "service/names.h"
#include "service/remote_items.h"
#include "service/transport.h"
#include "service/upload.h"
#include "state/folders.h"
#include "state/notices.h"
#include "state/status.h"
#include "state/token.h"
#include "sync/cache_pass.h"
#include "sync/local_fs.h"
#include "sync/moves.h"
#include "sync/paths.h"
#include "sync/reconcile.h"
#include "sync/scheduler.h"

namespace fs = std::filesystem;

namespace cloud {
namespace {

constexpr char kFolderNotAvailable[] = "Folder is not available";

// The parent's remote id of a relative path: nothing at the top level (the account's top), an
// error when the parent is not known remotely.
Result<std::optional<std::string>> parent_id_of(const PassState& pass, const std::string& rel) {
  auto parent = parent_path(rel);
  if (!parent) return std::optional<std::string>();
  const std::string* id = pass.paths.id_at(*parent);
  if (!id) return fail(kFolderNotAvailable);
  return std::optional<std::string>(*id);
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

}  // namespace

// True when a symbolic link stands at `rel` itself, in a folder (not only somewhere on its way):
// the pass never moves or replaces it, so it holds its place (kLinkHere).
bool link_here(PassState& pass, std::string_view rel) {
  const auto item = pass.local.look_now(rel);
  if (!item || item->kind != LocalKind::link) return false;
  const std::optional<std::string> parent = parent_path(rel);
  if (!parent) return true;
  const auto above = pass.local.look_now(*parent);
  return above && above->kind == LocalKind::folder;
}

namespace {

// Only paths that fit on this computer count: a remote item too deep or too long for the sync
// folder has no path, and its line (one for the first item of each such chain) tells the user.
void build_path_maps(PassState& pass, const std::unordered_set<std::string>& kept,
                     std::vector<WaitingItem>& waiting) {
  const ItemTable& items = *pass.items;
  const auto seen = [&](ItemNumber n) -> const std::string* {
    const Seen* found = pass.saved.seen_of(n);
    return found ? &found->rel_path : nullptr;
  };
  // Where the records place each item's local file, and the files kept here from items deleted
  // in the account; made at the first question, which only a new item, a moved one or a noted
  // name asks.
  std::optional<HeldPaths> held;
  const auto holder = [&](std::string_view path) {
    if (!held) {
      held.emplace(items);
      pass.saved.for_each_record([&](ItemNumber n, const std::string& rel) { held->recorded(n, rel); });
    }
    if (const ItemNumber found = held->holder(path); found != kNoItem) return found;
    if (!kept.empty() && kept.contains(std::string(path))) return kKeptFile;
    return link_here(pass, path) ? kLinkHere : kNoItem;
  };
  std::vector<std::string> too_long;
  pass.paths = PathIndex(pass.items, build_item_paths(*pass.nodes, items, seen, holder,
                                                      longest_rel(pass.sync_dir), &too_long,
                                                      &waiting));

  const IdSet long_ids(too_long.begin(), too_long.end());
  for (const RemoteNode& node : *pass.nodes) {
    if (!long_ids.contains(node.id)) continue;
    std::string rel = clean_name(node.name).value_or(node.name);
    if (node.parent_id) {
      if (const std::string* parent = pass.paths.path_of(*node.parent_id))
        rel = *parent + "/" + rel;
    }
    pass.unsynced.push_back(Unlisted{std::move(rel), kPathTooLong});
  }
}

// ---- remote deletions ----

// The name without the notes that rel_note set into it of the ids `is_id` accepts: "b (7f3a)"
// gives "b" when is_id("7f3a"); a name without such a note comes back as it is.
std::string without_id_notes(std::string name,
                             const std::function<bool(std::string_view)>& is_id) {
  const auto plain_of = [&](size_t open) -> std::optional<std::string> {
    const size_t close = name.find(')', open);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view id = std::string_view(name).substr(open + 2, close - open - 2);
    if (id.empty() || !is_id(id)) return std::nullopt;
    std::string plain = name.substr(0, open) + name.substr(close + 1);
    if (note_name(plain, id) != name) return std::nullopt;
    return plain;
  };
  for (size_t open = name.rfind(" ("); open != std::string::npos;) {
    if (auto plain = plain_of(open)) {
      name = std::move(*plain);
      open = name.rfind(" (");
    } else {
      open = open == 0 ? std::string::npos : name.rfind(" (", open - 1);
    }
  }
  return name;
}

// True when the local file holds what was last synced for the id (so removing it loses nothing).
bool holds_synced_content(PassState& pass, const std::string& id, const std::string& rel,
                          const platform::FileIdentity& identity) {
  // A frozen conflict's local side was never agreed on, whatever the cache kept from before it;
  // nor is a local file changed after the agreement by a change that never went up, even when it
  // holds the agreed version again.
  const std::optional<Record> record = pass.saved.record(id);
  if (record && (record->is_frozen() || record->local_change_unsent())) return false;
  if (cache_vouches(id, identity)) return true;
  if (!record) return false;
  platform::FileIdentity hashed;
  auto sha = pass.local.hash(rel, &hashed);
  return sha && hashed == identity && *sha == record->local_sha;
}

enum class Removal { nothing_there, removed, kept };

// Removes the local copy of an item deleted remotely, when that loses nothing: a file only when
// its content is the last synced one (and it is still the file that was looked at), a folder only
// when it is empty (its contents went before it, deepest first). Anything else stays, and is
// uploaded again as new. Behind a link nothing is touched (FailureKind::behind_link).
Checked<Removal> remove_local_copy(PassState& pass, const std::string& id,
                                   const std::string& rel) {
  auto item = pass.local.look_now(rel);
  if (!item) return failure(item.error());
  switch (item->kind) {
    case LocalKind::missing:
      return Removal::nothing_there;
    case LocalKind::link:
      return failure(FailureKind::behind_link, kBehindLink);
    case LocalKind::folder: {
      auto removed = pass.local.remove_folder(rel);
      if (!removed) return failure(removed.error());
      return *removed ? Removal::removed : Removal::kept;
    }
    case LocalKind::other:
      return Removal::kept;
    case LocalKind::file:
      break;
  }
  if (!holds_synced_content(pass, id, rel, item->identity)) return Removal::kept;
  auto removed = pass.local.remove_file(rel, item->identity);
  if (!removed) return failure(removed.error());
  return *removed ? Removal::removed : Removal::kept;
}

// Where the local copy of an item lies: its seen place, or, when that lies behind a link, its
// record's place (a file moved in the account into a folder that is a link here keeps its
// record, and its local file, where they were).
std::string local_place(PassState& pass, const std::string& id, const std::string& seen_at) {
  const std::optional<Record> record = pass.saved.record(id);
  if (!record || record->rel_path == seen_at) return seen_at;
  const auto item = pass.local.look(seen_at);
  return item && item->kind == LocalKind::link ? record->rel_path : seen_at;
}

// Notes the file at `rel` that stays here although its item `id` is gone from the account (the
// item may have left a folder instead). True when the item's saved rows stay: a file kept under
// the item's noted name keeps them until it has gone up (upload_new_local_files), so that a
// later pass, should this one end first, still knows that name for this computer's alone. That
// counts as no work of its own: the upload tells, and one refused on every pass does not keep
// the folder from looking settled.
bool keep_file(PassState& pass, std::unordered_set<std::string>& kept, const std::string& id,
               const std::string& rel) {
  const auto item = pass.local.look(rel);
  if (!item || item->kind != LocalKind::file) return false;
  kept.insert(rel);
  const auto is_item = [&](std::string_view note) { return note == id; };
  if (without_id_notes(name_of(rel), is_item) == name_of(rel)) return false;
  pass.kept_noted.emplace(rel, id);
  return true;
}

// Notes the folder at `rel`, kept at the noted name of its item `id` (gone from the account) for
// what lies in it, for settle_kept_noted_folders. True: the item's saved rows stay until the
// folder has gone to its plain path. While it cannot (a link holds that path, say), each pass
// finds it here again, this computer's alone, and it never goes up as a new folder; that
// counts as no work.
bool keep_noted_folder(PassState& pass, const std::string& id, const std::string& rel) {
  const auto item = pass.local.look(rel);
  const std::optional<std::string> plain = plain_of_noted(rel, id);
  if (!item || item->kind != LocalKind::folder || !plain) return false;
  pass.kept_noted_folders.emplace_back(rel, *plain);
  pass.kept_noted_folder_items.emplace(rel, id);
  return true;
}

// `kept` gets the path of every file that stays here although its item is gone from the account:
// it goes up as new, and no other item takes its place in this pass.
Result<void> apply_remote_deletions(PassState& pass, std::unordered_set<std::string>& kept) {
  pass.saved.begin_step();  // one transaction for the step's forgotten rows
  std::vector<std::pair<std::string, std::string>> gone;
  pass.saved.for_each_seen([&](ItemNumber n, const Seen& seen) {
    const std::string& id = pass.saved.key_of(n);
    if (!is_hold_key(id) && !in_tree(pass, n)) gone.emplace_back(id, seen.rel_path);
  });
  sort_deepest_first(gone, [](const auto& item) -> const std::string& { return item.second; });
  for (const auto& [id, seen_at] : gone) {
    const std::string rel = local_place(pass, id, seen_at);
    pass.report.deleting(name_of(rel));
    auto removal = remove_local_copy(pass, id, rel);
    if (!removal && removal.error().kind != FailureKind::behind_link) {
      // The seen row stays: a later pass tries again.
      pass.report.error(name_of(rel), removal.error().text);
      continue;
    }
    // Behind a link lies nothing of ours to remove; the item is forgotten, so its stale row can
    // never remove what another item puts at that path later.
    if (!removal) pass.report.error(name_of(rel), removal.error().text);
    if (removal && *removal == Removal::kept && keep_file(pass, kept, id, rel)) continue;
    if (removal && *removal == Removal::kept && keep_noted_folder(pass, id, rel)) continue;
    if (removal && *removal != Removal::nothing_there) work_count::WORK.fetch_add(1);
    if (removal && *removal == Removal::removed && pass.saved.record(id) &&
        plain_of_noted(rel, id)) {
      pass.forgotten_at_end.push_back(id);
      continue;
    }
    if (auto forgotten = pass.saved.forget(id); !forgotten) return forgotten;
  }
  return pass.saved.end_step();
}

// Forgets the items of pass.forgotten_at_end, once the pass's uploads are done.
Result<void> forget_at_end(PassState& pass) {
  pass.saved.begin_step();
  for (const std::string& id : pass.forgotten_at_end) {
    if (auto forgotten = pass.saved.forget(id); !forgotten) return forgotten;
  }
  return pass.saved.end_step();
}

// Records of items the tree no longer lists that no pass ever saw listed: uploaded, or
// downloaded by a pass that ended before its seen rows, and gone from the account before the
// next pass. Nothing says the item was deleted remotely rather than never seen, so its local
// file stays; without the record it is no longer taken for a synced file, and goes up again as
// new.
Result<void> forget_unseen_gone(PassState& pass) {
  std::vector<std::string> gone;
  pass.saved.for_each_record([&](ItemNumber n, const std::string&) {
    const std::string& id = pass.saved.key_of(n);
    if (!is_hold_key(id) && !in_tree(pass, n) && !pass.saved.seen_of(n)) gone.push_back(id);
  });
  pass.saved.begin_step();
  for (const std::string& id : gone) {
    if (auto forgotten = pass.saved.forget(id); !forgotten) return forgotten;
  }
  return pass.saved.end_step();
}

// ---- new local folders ----

// True when `rel` lies at or under a folder kept at its noted name that stays there
// (settle_kept_noted_folders): that folder is this computer's alone, and nothing of it goes up.
bool in_kept_noted_folder(const PassState& pass, const std::string& rel) {
  return std::ranges::any_of(pass.kept_noted_folders, [&](const auto& kept) {
    return at_or_under(rel, kept.first) && !pass.paths.has_path(kept.first);
  });
}

// True when `rel` lies at or under one of `folders`.
bool under_any(const std::set<std::string>& folders, const std::string& rel) {
  for (std::optional<std::string> at = rel; at; at = parent_path(*at))
    if (folders.contains(*at)) return true;
  return false;
}

// `left` holds the folders left to empty (folders_left_to_empty): none goes up, nor does anything
// in a kept noted folder that stays.
Result<void> create_new_local_folders(PassState& pass, const std::set<std::string>& left) {
  std::vector<std::string> folders = pass.local_folders;
  sort_shallowest_first(folders, [](const std::string& rel) -> const std::string& { return rel; });
  const auto count = static_cast<uint32_t>(folders.size());
  for (const std::string& rel : folders) {
    if (pass.paths.has_path(rel) || pass.unknown.holds_path(rel) || under_any(left, rel) ||
        in_kept_noted_folder(pass, rel))
      continue;
    // A folder in one not made in the account (refused, with its error line) waits with it.
    auto parent = parent_id_of(pass, rel);
    if (!parent) continue;
    const std::string name = name_of(rel);
    pass.report.active(name, count);
    const SentChange sent(pass.client);
    auto made = mkdir_remote(pass.client, pass.token, *parent, name);
    if (!made) {
      // Made or not, the next tree tells; until then nothing goes into it.
      if (sent.outcome_unknown()) pass.unknown.add_path(rel);
      if (is_read_only(made.error())) pass.refused_folders.insert(rel);
      pass.report.error(name, made.error());
      continue;
    }
    pass.paths.insert(made->id, rel);
    pass.report.done(name);
  }
  return {};
}

// ---- local deletions ----

// The tree's nodes by number (the first node of each id) and by parent, for lookups and
// subtrees without scanning the whole list each time.
class TreeIndex {
 public:
  TreeIndex(const std::vector<RemoteNode>& nodes, const ItemTable& items)
      : nodes_(nodes), items_(items), first_(items.tree_size(), nullptr) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      const ItemNumber n = items.node(i);
      if (!first_[n]) first_[n] = &nodes[i];
    }
  }

  const RemoteNode* find(std::string_view id) const { return node(items_.find(id)); }
  const RemoteNode* node(ItemNumber n) const { return n < first_.size() ? first_[n] : nullptr; }

  // Every node below `id`, at most 64 levels down (a loop of parent ids ends there too). Nodes
  // in `moved_out`, and what lies below them, are left out: the pass moved them elsewhere.
  std::vector<const RemoteNode*> below(const std::string& id,
                                       const IdSet* moved_out = nullptr) const {
    if (start_.empty()) index_children();
    std::vector<const RemoteNode*> found;
    std::vector<ItemNumber> level{items_.find(id)};
    for (int depth = 0; depth < 64 && !level.empty(); ++depth) {
      std::vector<ItemNumber> next;
      for (const ItemNumber parent : level) {
        if (parent >= first_.size()) continue;
        for (uint32_t c = start_[parent]; c < start_[parent + 1]; ++c) {
          const RemoteNode* child = children_[c];
          if (child->id == id || (moved_out && moved_out->contains(child->id))) continue;
          found.push_back(child);
          next.push_back(items_.node(static_cast<size_t>(child - nodes_.data())));
        }
      }
      level = std::move(next);
    }
    return found;
  }

 private:
  // The children of each number, made at the first question (only deletions ask).
  void index_children() const {
    start_.assign(first_.size() + 1, 0);
    std::vector<ItemNumber> parent(nodes_.size(), kNoItem);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (first_[items_.node(i)] != &nodes_[i] || !nodes_[i].parent_id) continue;
      parent[i] = items_.find(*nodes_[i].parent_id);
      if (parent[i] < first_.size()) ++start_[parent[i] + 1];
    }
    for (size_t n = 1; n < start_.size(); ++n) start_[n] += start_[n - 1];
    children_.resize(start_.back());
    std::vector<uint32_t> next(start_.begin(), start_.end() - 1);
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (parent[i] < first_.size()) children_[next[parent[i]]++] = &nodes_[i];
  }

  const std::vector<RemoteNode>& nodes_;
  const ItemTable& items_;
  std::vector<const RemoteNode*> first_;  // by number
  // The children of number n (the first node of each id) are children_[start_[n], start_[n+1]).
  mutable std::vector<uint32_t> start_;
  mutable std::vector<const RemoteNode*> children_;
};

// A remote file may go to the trash only when its content is the version this computer last saw;
// a newer remote version is downloaded again instead.
bool file_seen_as_is(const PassState& pass, const RemoteNode& node) {
  const std::optional<Record> record = pass.saved.record(number_of(pass, node));
  return record && node.sha256 == record->remote_sha;
}

// A folder may go to the trash only when every file below it is a version this computer saw,
// and saw in that folder: a file whose record places its local file elsewhere here (moved into
// the folder in the account since) is not the folder's here. The items the pass moved out of it
// are no longer in it.
bool folder_seen_as_is(const PassState& pass, const TreeIndex& tree, const RemoteNode& folder) {
  const Seen* here = pass.saved.seen_of(folder.id);
  for (const RemoteNode* node : tree.below(folder.id, &pass.moved_ids)) {
    // Held back, or left alone: never trashed this pass.
    if (pass.settled_ids.contains(node->id) || left_alone(pass, node->id)) return false;
    if (node->kind != "file") continue;
    if (!file_seen_as_is(pass, *node)) return false;
    const std::optional<Record> record = pass.saved.record(number_of(pass, *node));
    if (here && !at_or_under(record->rel_path, here->rel_path)) return false;
  }
  return true;
}

// True when the record of the item places its local file elsewhere than its seen place `seen_at`
// and a file lies there: it could not follow the item's move in the account (another file stood
// at the new place), so the new place's emptiness is no deletion made here.
bool file_lies_elsewhere(PassState& pass, ItemNumber n, const std::string& seen_at) {
  const std::optional<Record> record = pass.saved.record(n);
  if (!record || record->rel_path == seen_at) return false;
  const auto item = pass.local.look(record->rel_path);
  return item && item->kind == LocalKind::file;
}

// The ids whose saved place is gone from the sync folder: nothing is there (a file on the way
// counts: below a file nothing exists), or a folder's place holds a file now. A link at the
// place, or on the way, stands for an item that is left alone; an unreadable item adds an error
// line and is kept. Answered from the walk where it saw the place.
std::vector<std::string> locally_deleted(PassState& pass, const TreeIndex& tree) {
  std::vector<std::string> ids;
  pass.saved.for_each_seen([&](ItemNumber n, const Seen& seen) {
    const std::string& id = pass.saved.key_of(n);
    const RemoteNode* node = tree.node(n);
    if (is_hold_key(id) || !node || pass.settled_ids.contains(id) || left_alone(pass, id)) return;
    const auto item = pass.local.look(seen.rel_path);
    if (!item) {
      pass.report.error(name_of(seen.rel_path), item.error());
      return;
    }
    if (item->kind == LocalKind::link) return;
    if (item->kind == LocalKind::missing && file_lies_elsewhere(pass, n, seen.rel_path)) return;
    if (item->kind == LocalKind::missing ||
        (node->kind == "folder" && item->kind != LocalKind::folder))
      ids.push_back(id);
  });
  sort_shallowest_first(ids, [&](const std::string& id) -> std::string_view {
    const std::string* path = pass.paths.path_of(id);
    return path ? std::string_view(*path) : std::string_view();
  });
  return ids;
}

Result<IdSet> send_local_deletions(PassState& pass, const TreeIndex& tree) {
  IdSet trashed;
  for (const std::string& id : locally_deleted(pass, tree)) {
    if (trashed.contains(id) || left_alone(pass, id)) continue;
    const std::string* path = pass.paths.path_of(id);
    const std::string name = path ? name_of(*path) : "file";
    const RemoteNode* node = tree.find(id);
    if (!node || !node->writable) continue;
    const bool unchanged = node->kind == "folder" ? folder_seen_as_is(pass, tree, *node)
                                                  : file_seen_as_is(pass, *node);
    if (!unchanged) continue;  // the remote version is newer: it comes back down instead
    pass.report.deleting(name);
    auto sent = trash_item(pass, id);
    if (!sent) {
      if (sent.error().kind != FailureKind::read_only) pass.report.error(name, sent.error().text);
      continue;
    }
    trashed.insert(id);
    // What the pass moved out of a folder before is not in the trash with it.
    for (const RemoteNode* node : tree.below(id, &pass.moved_ids)) trashed.insert(node->id);
  }
  // Trashed items give up their paths, so a new file made at one of them (where a folder was)
  // goes up in this pass.
  pass.saved.begin_step();
  for (const std::string& id : trashed) {
    if (auto forgotten = pass.saved.forget(id); !forgotten) return fail(forgotten.error());
    pass.paths.erase(id);
  }
  if (auto ended = pass.saved.end_step(); !ended) return fail(ended.error());
  return trashed;
}

// ---- folders left to empty ----

// The synced files of the walk yet to follow their items elsewhere: each lies where its record
// places it, unchanged since that agreement, while the tree places its item elsewhere.
std::set<std::string> files_yet_to_leave(PassState& pass, const TreeIndex& tree) {
  std::vector<std::pair<std::string, std::string>> elsewhere;  // path, id
  pass.saved.for_each_record([&](ItemNumber n, const std::string& rel) {
    const RemoteNode* node = tree.node(n);
    const std::string* now = pass.paths.path_of(n);
    if (node && node->kind == "file" && now && *now != rel) elsewhere.emplace_back(rel, node->id);
  });
  std::set<std::string> leaving;
  for (const auto& [rel, id] : elsewhere) {
    const LocalItem* walked = pass.local.walked(rel);
    if (walked && walked->kind == LocalKind::file &&
        holds_synced_content(pass, id, rel, walked->identity))
      leaving.insert(rel);
  }
  return leaving;
}

// Folders here that no item lies at, holding nothing but synced files yet to follow their items
// elsewhere (and folders holding such files): left by an item that took another folder it could
// not merge with, or kept for a file not yet moved out when its item was deleted in the account.
// Reconciliation empties them; made in the account first, they would stay there, empty, under
// the names they had here (noted ones often). The shallowest of each such tree.
std::set<std::string> folders_left_to_empty(PassState& pass, const TreeIndex& tree) {
  const std::set<std::string> leaving = files_yet_to_leave(pass, tree);
  std::set<std::string> above;  // the folders above a file yet to leave
  for (const std::string& file : leaving)
    for (auto at = parent_path(file); at && above.insert(*at).second; at = parent_path(*at)) {
    }
  std::vector<std::string> candidates;
  for (const std::string& folder : above)
    if (!pass.paths.has_path(folder) && !pass.unknown.holds_path(folder)) candidates.push_back(folder);
  sort_shallowest_first(candidates, [](const std::string& rel) -> const std::string& { return rel; });
  std::set<std::string> left;
  for (const std::string& folder : candidates) {
    if (under_any(left, folder)) continue;
    const auto other = [&](const std::string& rel, const std::set<std::string>& known) {
      return at_or_under(rel, folder) && !known.contains(rel);
    };
    if (std::ranges::any_of(pass.local_files, [&](const auto& rel) { return other(rel, leaving); }) ||
        std::ranges::any_of(pass.local_folders, [&](const auto& rel) { return other(rel, above); }))
      continue;
    left.insert(folder);
  }
  return left;
}

// Removes the folders left to empty, and the folders in them, that reconciliation emptied; any
// other stays (as a new folder, the next pass sends it up). A removal counts as work; a failure
// is the folder's error line.
void remove_emptied_folders(PassState& pass, const std::set<std::string>& left) {
  if (left.empty()) return;
  std::vector<std::string> folders;
  for (const std::string& rel : pass.local_folders)
    if (under_any(left, rel)) folders.push_back(rel);
  sort_deepest_first(folders, [](const std::string& rel) -> const std::string& { return rel; });
  for (const std::string& rel : folders) {
    auto removed = pass.local.remove_folder(rel);
    if (!removed) pass.report.error(name_of(rel), removed.error());
    if (!removed || !*removed) continue;
    std::erase(pass.local_folders, rel);
    work_count::WORK.fetch_add(1);
  }
}

// ---- files replaced by folders ----

// The id of a synced file whose place on this computer holds a folder of the walk now, when
// that file may go: the tree gives it that path, this computer had it there, and nothing held
// it back.
std::optional<std::string> file_under_folder(const PassState& pass, const TreeIndex& tree,
                                             const std::string& rel) {
  const std::string* id = pass.paths.id_at(rel);
  if (!id || pass.settled_ids.contains(*id) || left_alone(pass, *id)) return std::nullopt;
  const RemoteNode* node = tree.find(*id);
  if (!node || node->kind != "file" || !node->writable) return std::nullopt;
  const Seen* seen = pass.saved.seen_of(*id);
  const std::optional<Record> record = pass.saved.record(*id);
  const bool was_here = (seen && seen->rel_path == rel) || (record && record->rel_path == rel);
  if (!was_here) return std::nullopt;
  return *id;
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
        pass.report.error(name_of(rel), kept.error());
        continue;
      }
    }
    pass.report.deleting(name_of(rel));
    if (auto sent = trash_item(pass, *id); !sent) {
      if (sent.error().kind != FailureKind::read_only)
        pass.report.error(name_of(rel), sent.error().text);
      continue;
    }
    if (auto forgotten = pass.saved.forget(*id); !forgotten) return fail(forgotten.error());
    pass.paths.erase(*id);
    trashed.insert(*id);
  }
  return trashed;
}

// ---- remote folders and files ----

Result<void> create_remote_folders_locally(PassState& pass,
                                           const std::vector<const RemoteNode*>& live) {
  std::vector<std::string> folders;
  for (const RemoteNode* node : live) {
    if (node->kind != "folder" || left_alone(pass, node->id)) continue;
    if (const std::string* path = pass.paths.path_of(number_of(pass, *node))) folders.push_back(*path);
  }
  sort_shallowest_first(folders, [](const std::string& rel) -> const std::string& { return rel; });
  if (!folders.empty() && !folder_intact(pass)) return fail(kFolderGone);
  for (const std::string& rel : folders) {
    const auto item = pass.local.look(rel);
    if (item && item->kind == LocalKind::folder) continue;
    if (item && item->kind == LocalKind::link) {
      pass.report.error(name_of(rel), kBehindLink);
      continue;
    }
    // The user's file stays; the folder (not trashed: read only, or changed in the account)
    // waits until the name is free.
    if (item && item->kind != LocalKind::missing) {
      pass.report.error(name_of(rel), kFileInTheWay);
      continue;
    }
    auto made = pass.local.make_folder(rel);
    if (made) continue;
    if (made.error().kind == FailureKind::behind_link) {
      pass.report.error(name_of(rel), kBehindLink);
      continue;
    }
    // A file on the way: the folder at that file's place has its error line already.
    if (made.error().kind == FailureKind::not_a_folder) continue;
    return fail(made.error().text);
  }
  for (const RemoteNode* node : live) {
    const std::string* path = pass.paths.path_of(number_of(pass, *node));
    if (node->kind != "folder" || !node->shared || !path) continue;
    if (const auto item = pass.local.look(*path); item && item->kind == LocalKind::folder) {
      pass.report.shared_icon(join_rel(pass.sync_dir, *path));
    }
  }
  return {};
}

struct Progress {
  PassReport& report;
  uint32_t total = 0;
  uint32_t remaining = 0;

  // Counts the next item before it is handled.
  void next() {
    if (remaining > 0) --remaining;
    report.progress(total - remaining, total);
  }
};

// One transaction for the step's agreements (see SavedState), committed with the sync cache's
// new entries every so often: the step is the pass's long one (hashing, downloads).
Result<void> reconcile_remote_files(PassState& pass, const std::vector<const RemoteNode*>& live,
                                    Progress& progress) {
  pass.saved.begin_step();
  CacheCheckpoint checkpoint(pass.saved);
  for (const RemoteNode* node : live) {
    if (node->kind != "file") continue;
    progress.next();
    const ItemNumber n = number_of(pass, *node);
    const std::string* path = pass.paths.path_of(n);
    if (!path || walked_unchanged(pass, *node, n, *path) || left_alone(pass, node->id)) continue;
    const std::string rel = *path;  // reconciliation may change the paths
    if (auto done = reconcile_remote(pass, *node, rel, progress.remaining); !done)
      pass.report.error(node->name, done.error());
    if (auto kept = checkpoint.maybe_take(); !kept) return kept;
  }
  return pass.saved.end_step();
}

// The name a new local file goes up under: its own, without the notes of the ids of the pass's
// items. Such a note is this computer's alone ("b (id)": the item waited there while another
// item held "b"); a file left under one (its item moved on, or was deleted in the account,
// without it) goes up under the item's own name.
std::string upload_name(const PassState& pass, std::string name) {
  return without_id_notes(std::move(name), [&](std::string_view id) {
    return !is_hold_key(id) && pass.items->find(id) != kNoItem;
  });
}

// True when the file at `rel`, under the noted name of an item of the tree ("b (id)"), holds
// just what that item holds while the item lies in step at another place in that folder: a copy
// of it (a download put there by a pass that ended before recording it, the item having taken
// its own name since), which goes rather than up as new. Not the item's own file of its last
// pass (seen there), left behind where its plain name held a file of this computer that it was
// matched with: that one is a version of its own, and goes up as new. `hashed` gets what was
// hashed.
bool copy_of_item_in_step(PassState& pass, const std::string& rel,
                          platform::FileIdentity& hashed) {
  std::optional<Record> agreed;
  const auto in_step_elsewhere = [&](std::string_view id) {
    const ItemNumber n = pass.items->find(id);
    if (n == kNoItem || !in_tree(pass, n) || left_alone(pass, id)) return false;
    const std::string* path = pass.paths.path_of(n);
    const std::optional<Record> record = pass.saved.record(n);
    const Seen* seen = pass.saved.seen_of(n);
    if (!path || *path == rel || parent_path(*path) != parent_path(rel) || !record ||
        record->rel_path != *path || (seen && seen->rel_path == rel) ||
        record->base_sha != record->remote_sha || record->remote_sha != record->local_sha)
      return false;
    agreed = record;
    return true;
  };
  const std::string name = name_of(rel);
  if (without_id_notes(name, in_step_elsewhere) == name || !agreed) return false;
  const auto sha = pass.local.hash(rel, &hashed);
  return sha && *sha == agreed->local_sha;
}

// The walk's files in the order they go up: those under noted names ("b (id)", going up as "b")
// after the rest. A file at the plain name then takes that name in the account first, and the
// noted one a copy's name beside it; the other way round, the item made from the noted file
// would be placed at the plain name, where the other file lies, and the two taken for a conflict.
std::vector<const std::string*> upload_order(const PassState& pass) {
  std::vector<const std::string*> order;
  order.reserve(pass.local_files.size());
  for (const std::string& rel : pass.local_files) order.push_back(&rel);
  std::ranges::stable_partition(order, [&](const std::string* rel) {
    const std::string name = name_of(*rel);
    return upload_name(pass, name) == name;
  });
  return order;
}

// True when the file at `rel`, under a noted name ("b (id)", going up as "b"), waits for a file
// of this computer at its plain name in its folder that has yet to go up (refused in this pass,
// of unknown outcome, or made since the walk): that one takes "b" first (upload_order), and the
// noted one a copy's name beside it at a later pass. Sent now, the noted one would take "b",
// and its item be placed here at the other file: the two taken for one file, or for a conflict.
bool waits_for_plain_file(PassState& pass, RecordedPaths& recorded, const std::string& rel) {
  const std::string name = name_of(rel);
  const std::string plain_name = upload_name(pass, name);
  if (plain_name == name) return false;
  const std::optional<std::string> folder = parent_path(rel);
  const std::string plain = folder ? *folder + "/" + plain_name : plain_name;
  if (pass.paths.has_path(plain) || recorded.contains(plain)) return false;
  const auto item = pass.local.look(plain);
  return item && item->kind == LocalKind::file;
}

// The path here for a file under a noted name ("b (id)") that cannot go up: in its folder, the
// name it goes up under (`plain`, "b") or, when that is taken, the first of the names the
// account gives a new file beside another of its name ("b (this computer)", "b (this computer
// 2)", ...) at which nothing lies here and no item or record of the pass is placed. Nothing when
// none of the first hundred names is free and short enough.
std::optional<std::string> free_plain_path(PassState& pass, RecordedPaths& recorded,
                                           const std::string& rel, const std::string& plain) {
  const auto folder = parent_path(rel);
  const size_t longest = longest_rel(pass.sync_dir);
  for (size_t n = 0; n < 100; ++n) {
    const std::string name = n == 0 ? plain : fallback_name(plain, n);
    const std::string at = folder ? *folder + "/" + name : name;
    if (at.size() > longest || pass.paths.has_path(at) || recorded.contains(at) ||
        pass.unknown.holds_path(at))
      continue;
    if (const auto item = pass.local.look(at); item && item->kind == LocalKind::missing) return at;
  }
  return std::nullopt;
}

// A file under a noted name whose upload the account refused as read only stays here as a new
// file not sent yet, like any other in that folder, but under a plain name (free_plain_path): a
// noted name is this computer's alone, for an item the pass places, and the file would keep it
// for good. The deleted item whose noted name it held (`kept_for`, or null) is forgotten once
// the file has left that name. The file's path now.
Result<std::string> leave_noted_name(PassState& pass, RecordedPaths& recorded,
                                     const std::string& rel, const std::string* kept_for) {
  const auto to = free_plain_path(pass, recorded, rel, upload_name(pass, name_of(rel)));
  if (!to || !pass.local.move_file(rel, *to)) return rel;
  if (kept_for) {
    if (auto forgotten = pass.saved.forget(*kept_for); !forgotten) return fail(forgotten.error());
  }
  return *to;
}

// The path of the file at `rel` once it has not gone up. One under a noted name leaves that name
// (leave_noted_name) when it cannot go up: the account refused it as read only (`read_only`), or
// refused the folder it lies in as new (pass.refused_folders), such as a copy the user made of a
// folder holding a noted file. Its item may be forgotten at the end of the pass, and with it the
// only sign that the name is a noted one.
Result<std::string> after_refusal(PassState& pass, RecordedPaths& recorded, const std::string& rel,
                                  const std::string* kept_for, bool read_only) {
  if ((!read_only && !under_any(pass.refused_folders, rel)) ||
      upload_name(pass, name_of(rel)) == name_of(rel))
    return rel;
  return leave_noted_name(pass, recorded, rel, kept_for);
}

Result<void> upload_new_local_files(PassState& pass, Progress& progress) {
  // A file found under a taken name stands for the upload only when the tree did not list it:
  // then it was made since, by this very upload. One the tree listed has a place of its own,
  // and taking it for this file as well would pull the two places back and forth; so has one
  // this pass made from another file (two files whose names differ only by a note go up under
  // one name).
  const TakeFound made_since = [&](const RemoteNode& found) {
    return !pass.items->in_tree(found.id) && !pass.paths.path_of(found.id);
  };
  RecordedPaths recorded(pass.saved);
  pass.saved.begin_step();  // one transaction for the step's new records
  for (const std::string* listed : upload_order(pass)) {
    const std::string& rel = *listed;
    progress.next();
    const auto noted = pass.kept_noted.find(rel);
    const std::string* kept_for = noted == pass.kept_noted.end() ? nullptr : &noted->second;
    if (pass.paths.has_path(rel) || pass.unknown.holds_path(rel) ||
        (noted == pass.kept_noted.end() && recorded.contains(rel)) ||
        in_kept_noted_folder(pass, rel))
      continue;
    const std::string name = name_of(rel);
    if (platform::FileIdentity copy; copy_of_item_in_step(pass, rel, copy)) {
      if (auto removed = pass.local.remove_file(rel, copy); !removed)
        pass.report.error(name, removed.error());
      continue;
    }
    // In a folder refused as new nothing goes up, the file at the plain name neither.
    if (!under_any(pass.refused_folders, rel) && waits_for_plain_file(pass, recorded, rel))
      continue;
    pass.report.active(name, progress.remaining);
    auto parent = parent_id_of(pass, rel);
    if (!parent) {
      auto at = after_refusal(pass, recorded, rel, kept_for, false);
      if (!at) return fail(at.error());
      pass.report.error(name_of(*at), parent.error());
      continue;
    }
    // Opened afresh through the sync folder, so what goes up is read through no link (the walk
    // may have been a while ago).
    auto opened = pass.local.open_file(rel);
    if (!opened) {
      pass.report.error(name, opened.error());
      continue;
    }
    const UploadFile file{opened->fd.get(), opened->identity.size, opened->identity.mtime_ns,
                          name};
    // A file that goes in parts writes its progress rows through a connection of its own: the
    // step's open transaction is committed just before, or those writes would wait on it. The
    // upload sends the size the open file had, so a file that grew meanwhile is no matter.
    std::optional<std::string> unsettled;
    const BeforeParts settle_step = [&]() -> Result<void> {
      auto settled = pass.saved.settle();
      if (!settled) unsettled = settled.error();
      return settled;
    };
    const SentChange sent(pass.client);
    auto node = upload_new(pass.client, pass.token, *parent, file, upload_name(pass, name), true,
                           made_since, settle_step);
    if (unsettled) return fail(*unsettled);
    if (!node) {
      if (sent.outcome_unknown()) pass.unknown.add_path(rel);
      auto at = after_refusal(pass, recorded, rel, kept_for, is_read_only(node.error()));
      if (!at) return fail(at.error());
      pass.report.error(name_of(*at), node.error());
      continue;
    }
    if (!node->sha256 || node->sha256->empty()) {
      pass.report.error(name, kNotStored);
      continue;
    }
    const std::string& sha = *node->sha256;
    if (auto saved = pass.saved.put_record(node->id, Record::agreed(rel, sha)); !saved)
      return saved;
    // In the same write, the deleted item whose noted name the file holds is forgotten.
    if (noted != pass.kept_noted.end()) {
      if (auto forgotten = pass.saved.forget(noted->second); !forgotten) return forgotten;
    }
    recorded.added(rel);
    pass.paths.insert(node->id, rel);
    pass.report.done(name);
  }
  return pass.saved.end_step();
}

// Seen rows for every live folder and file with a path, in one transaction. A row that already
// holds the item's path is left as it is, so an idle pass writes nothing; an item forgotten
// during the pass (trashed) gets none.
Result<void> write_seen_rows(PassState& pass, const std::vector<const RemoteNode*>& live) {
  pass.saved.begin_step();
  for (const RemoteNode* node : live) {
    if (node->kind != "folder" && node->kind != "file") continue;
    const ItemNumber n = number_of(pass, *node);
    const std::string* path = pass.paths.path_of(n);
    if (!path || pass.saved.forgotten(n)) continue;
    if (auto saved = pass.saved.put_seen(n, *path, node->kind); !saved) return saved;
  }
  return pass.saved.end_step();
}

// ---- the end of a pass ----

// Items that waited under a noted name while another item still lay at their plain path: when
// that item has left it during this pass, the next pass brings them to their names. It comes at
// once (the scheduler runs one more pass), and this pass counts as work, so nothing takes the
// folder for settled before. An item that cannot leave (behind a link) keeps its path held,
// and asks for nothing; nor does one waiting for a link to go.
void ask_again_for_freed_paths(PassState& pass, const std::vector<WaitingItem>& waiting) {
  if (waiting.empty()) return;
  HeldPaths held(*pass.items);
  pass.saved.for_each_record([&](ItemNumber n, const std::string& rel) { held.recorded(n, rel); });
  for (const WaitingItem& item : waiting) {
    const ItemNumber holder = held.holder(item.plain);
    if ((holder == kNoItem && !link_here(pass, item.plain)) || holder == item.item) {
      work_count::WORK.fetch_add(1);
      dirty_flag::DIRTY.store(true);
      return;
    }
  }
}

// One line for each item kept out of step; the same item met on both sides is told once.
void note_unsynced(const PassState& pass) {
  std::unordered_set<std::string> told;
  for (const Unlisted& item : pass.unsynced) {
    if (!told.insert(item.rel + '\0' + std::string(item.why)).second) continue;
    pass.report.error(name_of(item.rel), item.why);
  }
}

void finish_pass(PassReport& report, bool user_requested, bool offline, const TreeBody& tree) {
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
  report.folder_icon(errors > 0 || offline ? "plain" : "synced");
  if (offline) return;
  remember_revision(tree.revision);
  apply_notices(tree.notices);
}

// Everything after the tree is in hand and the store open.
Result<void> sync_with_tree(PassState& pass, const TreeBody& tree, bool folder_was_there) {
  const TreeIndex index(tree.nodes, *pass.items);
  if (auto loaded = pass.saved.load(); !loaded) return loaded;
  if (auto done = apply_remote_deletions(pass, pass.kept_files); !done) return done;
  if (auto done = forget_unseen_gone(pass); !done) return done;
  std::vector<WaitingItem> waiting;
  build_path_maps(pass, pass.kept_files, waiting);
  pass.local_files.reserve(pass.items->tree_size());
  pass.local.expect(pass.items->tree_size());
  if (auto walked = pass.local.walk("", pass.local_folders, pass.local_files, &pass.unsynced);
      !walked)
    return walked;
  if (auto settled = settle_renames(pass); !settled) return settled;
  if (auto settled = settle_kept_noted_folders(pass); !settled) return settled;
  const auto plain_name = [&](std::string name) { return upload_name(pass, std::move(name)); };
  if (auto settled = settle_new_noted_folders(pass, plain_name); !settled) return settled;
  // A sync folder that was missing at the start (deleted, renamed, unmounted) is no deletion of
  // everything in it: nothing goes to the trash, everything comes down again.
  IdSet trashed;
  if (folder_was_there && folder_intact(pass)) {
    auto replaced = trash_files_replaced_by_folders(pass, index);
    if (!replaced) return fail(replaced.error());
    trashed = std::move(*replaced);
  }
  const std::set<std::string> left = folders_left_to_empty(pass, index);
  if (auto made = create_new_local_folders(pass, left); !made) return made;
  if (auto settled = settle_file_renames(pass); !settled) return settled;

  if (folder_was_there && folder_intact(pass)) {
    auto sent = send_local_deletions(pass, index);
    if (!sent) return fail(sent.error());
    trashed.merge(*sent);
  } else {
    // Reconciliation trashes none.
    for (const RemoteNode& node : tree.nodes) pass.settled_ids.insert(node.id);
  }
  std::vector<const RemoteNode*> live;
  live.reserve(tree.nodes.size());
  for (const RemoteNode& node : tree.nodes)
    if (!trashed.contains(node.id)) live.push_back(&node);

  if (auto made = create_remote_folders_locally(pass, live); !made) return made;
  Progress progress{pass.report};
  for (const RemoteNode* node : live)
    if (node->kind == "file") ++progress.total;
  progress.total += static_cast<uint32_t>(pass.local_files.size());
  progress.remaining = progress.total;
  if (auto reconciled = reconcile_remote_files(pass, live, progress); !reconciled)
    return reconciled;
  remove_emptied_folders(pass, left);
  if (auto uploaded = upload_new_local_files(pass, progress); !uploaded)
    return uploaded;
  if (auto forgotten = forget_at_end(pass); !forgotten) return forgotten;
  note_unsynced(pass);
  if (auto written = write_seen_rows(pass, live); !written) return written;
  ask_again_for_freed_paths(pass, waiting);
  return {};
}

}  // namespace

std::string current_revision() {
  return revision_lock::REV.read([](const std::string& rev) { return rev; }).value_or("");
}

void remember_revision(const std::string& revision) {
  if (revision.empty()) return;
  revision_lock::REV.update([&](std::string& rev) { rev = revision; });
}

Result<void> run_sync() { return run_sync(live_report()); }

Result<void> run_sync(PassReport& report, Disk& disk) {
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
  // The reply's text, the biggest thing a pass reads, is gone now that it is read; its room goes
  // back to the system at once, or it would stay with the process beside everything the pass
  // holds from here on (an allocation of its size is taken from the heap once the first such
  // reply was freed, and the pass's own tables come after it).
  ::malloc_trim(0);
  if (auto saved = save_profile(tree->user); !saved) return saved;
  apply_account(*tree);
  auto db = open_db();
  if (!db) return fail(db.error());
  const SyncCacheScope cache(db->get());

  // One numbering of the items for the whole pass, shared by its tables.
  const Items items = std::make_shared<ItemTable>(tree->nodes);
  PassState pass{.client = client,
                 .report = report,
                 .token = *token,
                 .saved = SavedState(db->get(), items),
                 .sync_dir = *sync_dir,
                 .local = SyncFolder(*sync_dir, disk),
                 .nodes = &tree->nodes,
                 .items = items};
  if (!pass.local.found()) return fail(kFolderGone);
  settle_young_entries(pass.local, kYoungBudgetBytes);
  if (auto done = sync_with_tree(pass, *tree, folder_was_there); !done) return done;
  if (folder_intact(pass)) mark_synced_folder(pass.sync_dir);
  finish_pass(report, user_requested, client.transport_failures() > 0, *tree);
  return {};
}

}  // namespace cloud
