#include "sync/moves.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "service/remote_items.h"
#include "service/upload.h"
#include "state/store.h"
#include "sync/paths.h"
#include "sync/reconcile.h"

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

// The places of the saved items: the seen rows, and the kept conflict copies, which lie here
// only and move with their folder as the synced items do.
std::vector<std::string> saved_paths(const SavedState& saved) {
  std::vector<std::string> paths;
  paths.reserve(saved.seen_count());
  saved.for_each_seen([&](ItemNumber, const Seen& item) { paths.push_back(item.rel_path); });
  saved.for_each_record([&](ItemNumber n, const std::string& rel) {
    if (is_hold_key(saved.key_of(n))) paths.push_back(rel);
  });
  return paths;
}

// ---- the sync folder ----

// Something that the pass may read is at `rel`: a link there, or on the way, counts as nothing,
// and so does an item whose metadata cannot be read.
bool present(PassState& pass, std::string_view rel) {
  const auto item = pass.local.look(rel);
  return item && item->kind != LocalKind::missing && item->kind != LocalKind::link;
}

// ---- telling the account ----

// True when an item other than `id` lies at `rel` in the pass's paths or takes it in the
// account, or something lies there here.
bool held_by_other(PassState& pass, const std::string& id, const std::string& rel) {
  const std::string* holder = pass.paths.id_at(rel);
  return (holder && *holder != id) || pass.names_given.contains(rel) || present(pass, rel);
}

// The plain path of `target` when its name is a noted form of it with the id of `id` or, failing
// that, of another item of the pass whose note ends the name ("D (id)"): the folder of an item
// removed here, into whose place the user moved the folder `id`, say.
std::optional<std::string> plain_target(const PassState& pass, const std::string& id,
                                        const std::string& target) {
  if (auto plain = plain_of_noted(target, id)) return plain;
  const std::string name = name_of(target);
  const size_t open = name.rfind(" (");
  if (open == std::string::npos || !name.ends_with(')')) return std::nullopt;
  const std::string other = name.substr(open + 2, name.size() - open - 3);
  if (other.empty() || is_hold_key(other) || pass.items->find(other) == kNoItem)
    return std::nullopt;
  return plain_of_noted(target, other);
}

// The name the item `id` takes in the account at `target`. A target under the item's noted name
// ("b (id)", where it waits while another item holds "b"), or another item's (plain_target), is
// this computer's alone: the item goes there under its plain name, or, while another item or a
// file here holds that, under the first free name a new file takes in its place
// ("b (this computer)", ...).
std::string account_name(PassState& pass, const std::string& id, const std::string& target) {
  const std::optional<std::string> plain = plain_target(pass, id, target);
  if (!plain) return name_of(target);
  const std::string name = name_of(*plain);
  if (!held_by_other(pass, id, *plain)) return name;
  const std::optional<std::string> parent = parent_path(*plain);
  for (size_t n = 1;; ++n) {
    std::string fallback = fallback_name(name, n);
    std::string place = parent ? *parent + "/" + fallback : fallback;
    if (held_by_other(pass, id, place)) continue;
    pass.names_given.insert(std::move(place));
    return fallback;
  }
}

// Sends the move of `id` from `from` to `target`. False when it was held back (the new parent
// has no remote id yet) or refused (an error line); either way the id is in settled_ids. A move
// whose outcome is unknown also leaves the item, both its places and what lies under them alone
// for the rest of the pass. A move made is in moved_ids.
bool send_move(PassState& pass, const std::string& id, const std::string& from,
               const std::string& target) {
  const std::string name = name_of(target);
  std::optional<std::string> parent_id;
  if (auto parent = parent_path(target)) {
    if (const std::string* known = pass.paths.id_at(*parent)) parent_id = *known;
    if (!parent_id) {
      pass.settled_ids.insert(id);
      return false;
    }
  }
  const SentChange sent(pass.client);
  auto renamed =
      rename_remote(pass.client, pass.token, id, account_name(pass, id, target), parent_id);
  if (!renamed) {
    if (sent.outcome_unknown()) {
      pass.unknown.add_id(id);
      pass.unknown.add_path(from);
      if (const std::string* now = pass.paths.path_of(id)) pass.unknown.add_path(*now);
      pass.unknown.add_path(target);
    }
    pass.report.error(name, renamed.error());
    pass.settled_ids.insert(id);
    return false;
  }
  pass.moved_ids.insert(id);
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

// True when some saved item last lay at `rel`; with `live`, only an item still in the tree
// counts (one deleted in the account leaves its folder to this pass's deletions).
bool seen_at(const PassState& pass, const std::string& rel, bool live = false) {
  bool taken = false;
  pass.saved.for_each_seen([&](ItemNumber n, const Seen& seen) {
    taken = taken || (seen.rel_path == rel && (!live || in_tree(pass, n)));
  });
  return taken;
}

// A folder gone from its saved place while the tree's new place for it holds a folder here that
// no other saved item had: it was moved the same way on both sides (or moved here and sent, and
// the reply was lost). The saved paths follow the tree; what the folder holds is compared by the
// records as usual.
Result<void> follow_move_made_here(PassState& pass, const std::string& old,
                                   const std::string& now) {
  const auto there = pass.local.look(now);
  if (!there || there->kind != LocalKind::folder || seen_at(pass, now)) return {};
  return rewrite_saved(pass, old, now);
}

// Moves the folder `from` here to `to`, and the saved paths and the walk's lists with it. False,
// with nothing changed, when it cannot move (`to` taken, a link on the way).
Result<bool> move_with_saved(PassState& pass, const std::string& from, const std::string& to) {
  auto moved = pass.local.move_folder(from, to);
  if (!moved || !*moved) return moved;
  if (auto rewritten = rewrite_saved(pass, from, to); !rewritten) {
    // The saved paths still name the old place: putting the folder back keeps the next pass
    // from taking it for a local deletion.
    (void)pass.local.move_folder(to, from);
    return fail(rewritten.error());
  }
  move_listed(pass.local_folders, from, to);
  move_listed(pass.local_files, from, to);
  return true;
}

// Moves what `from` holds (the names in `names`) into `to`; on the first item that cannot move,
// puts back those moved and says false.
Result<bool> move_contents(PassState& pass, const std::string& from, const std::string& to,
                           const std::set<std::string>& names) {
  std::vector<std::string> moved;
  for (const std::string& name : names) {
    auto done = pass.local.move_folder(from + "/" + name, to + "/" + name);
    if (done && *done) {
      moved.push_back(name);
      continue;
    }
    for (const std::string& back : moved)
      (void)pass.local.move_folder(to + "/" + back, from + "/" + back);
    if (!done) return fail(done.error());
    return false;
  }
  return true;
}

// Two folders of one name merging where `old` holds what the walk does not list (a link, which
// the pass never moves, or a hidden file) and so cannot go: what `now` holds moves into `old`
// instead, `now` goes, and `old` takes its place. False, with everything put back, when
// something in `now` cannot move or go either.
Result<bool> merge_around(PassState& pass, const std::string& old, const std::string& now,
                          const std::set<std::string>& there) {
  auto moved = move_contents(pass, now, old, there);
  if (!moved || !*moved) return moved;
  auto removed = pass.local.remove_folder(now);
  if (removed && *removed) {
    auto taken = pass.local.move_folder(old, now);
    if (taken && *taken) return true;
    (void)pass.local.make_folder(now);
    (void)move_contents(pass, old, now, there);
    if (!taken) return fail(taken.error());
    return false;
  }
  (void)move_contents(pass, old, now, there);
  if (!removed) return fail(removed.error());
  return false;
}

// The names of the items the walk listed directly in `folder` (as moved since).
std::set<std::string> walked_names(const PassState& pass, const std::string& folder) {
  std::vector<std::string> listed = pass.local_folders;
  listed.insert(listed.end(), pass.local_files.begin(), pass.local_files.end());
  return names_under(listed, folder);
}

// A folder lies here at the folder's new place that no saved item lies at: made by the user, or
// left by an item deleted in the account for what the user put in it. Two folders of one name
// merge here: what the old place holds moves into that folder, each item under its name, and
// the old place goes; the saved paths follow. What the old place holds that cannot go (a link)
// makes the two merge the other way round (merge_around). When a name there is taken, or an
// item cannot move either way, nothing moves and the folder stays where it lies.
Result<bool> merge_into(PassState& pass, const std::string& old, const std::string& now) {
  const std::set<std::string> inside = walked_names(pass, old);
  const std::set<std::string> there = walked_names(pass, now);
  if (std::ranges::any_of(inside, [&](const std::string& name) { return there.contains(name); }))
    return false;
  auto moved = move_contents(pass, old, now, inside);
  if (!moved || !*moved) return moved;
  // Something the walk does not list (a link, a hidden file) keeps the old place; all goes back,
  // and the two merge the other way round when they can.
  auto removed = pass.local.remove_folder(old);
  if (!removed || !*removed) {
    (void)move_contents(pass, now, old, inside);
    if (!removed) return fail(removed.error());
    auto around = merge_around(pass, old, now, there);
    if (!around || !*around) return around;
  }
  if (auto rewritten = rewrite_saved(pass, old, now); !rewritten) return fail(rewritten.error());
  std::erase(pass.local_folders, old);
  move_listed(pass.local_folders, old, now);
  move_listed(pass.local_files, old, now);
  pass.report.done(name_of(now));
  return true;
}

// The items below a folder that stays put at `folder` were placed for its place in the tree, by
// what lies there; below the folder they go by what lies here, as the path map would place them.
// One given a noted name there only because something lay at its name ("D/b" held, so
// "D (id)/b (id)" now) keeps the place where it lies below the folder ("D (id)/b") while no
// other item has it; renamed, it would leave its own name for nothing. One that lies elsewhere
// here, whose place is now a link, takes its noted name beside the link ("D (id)/E (id)"):
// placed behind the link it would stay where it lies for good, and keep the folder from its
// place in turn.
void place_below_folder_staying(PassState& pass, const std::string& folder) {
  std::vector<std::string> below;
  pass.paths.for_each([&](const std::string& id, const std::string& path) {
    if (path != folder && at_or_under(path, folder)) below.push_back(id);
  });
  sort_shallowest_first(below, [&](const std::string& id) -> std::string_view {
    return *pass.paths.path_of(id);
  });
  for (const std::string& id : below) {
    const Seen* seen = pass.saved.seen_of(id);
    const std::string* at = pass.paths.path_of(id);
    if (!seen || !at || *at == seen->rel_path) continue;
    const std::string path = *at;
    if (noted_form(seen->rel_path, id, path) && !pass.paths.has_path(seen->rel_path)) {
      retarget_paths(pass, path, seen->rel_path);
    } else if (link_here(pass, path)) {
      std::string noted = rel_note(path, id);
      while (noted != seen->rel_path && (pass.paths.has_path(noted) || link_here(pass, noted)))
        noted = rel_note(noted, id);
      retarget_paths(pass, path, noted);
    }
  }
}

// True when the folder at `rel`, where an item deleted in the account lay, may still hold what is
// yet to leave it: an item of the tree last seen below it, or that item's own row, kept because
// its removal here failed. Once its synced files are gone and its item forgotten, what it holds
// is the user's, which the folder moved there may take when it leaves nothing of the user's.
bool may_hold_what_is_yet_to_leave(const PassState& pass, const std::string& rel) {
  bool held = false;
  pass.saved.for_each_seen([&](ItemNumber n, const Seen& seen) {
    if (seen.rel_path == rel) held = held || !pass.saved.forgotten(n);
    else if (at_or_under(seen.rel_path, rel)) held = held || in_tree(pass, n);
  });
  return held;
}

// True when everything the walk listed below `rel` lies where an item of the tree was last seen:
// it follows its item, and nothing of the user's is left behind there.
bool holds_only_items(const PassState& pass, const std::string& rel) {
  std::unordered_set<std::string> items;
  pass.saved.for_each_seen([&](ItemNumber n, const Seen& seen) {
    if (at_or_under(seen.rel_path, rel) && in_tree(pass, n)) items.insert(seen.rel_path);
  });
  const auto listed = [&](const std::vector<std::string>& paths) {
    return std::ranges::all_of(paths, [&](const std::string& at) {
      return at == rel || !at_or_under(at, rel) || items.contains(at);
    });
  };
  return listed(pass.local_folders) && listed(pass.local_files);
}

// A folder that cannot move here to its place in the tree (a file, or another item's folder
// that has yet to leave, lies there, or a link on the way) stays where it lies, and the pass
// places it and everything below it there: left without a place, its folder would go up as a
// new one. Another item waiting for that place (under a noted name, say) keeps waiting. False
// when another item has the folder's place in this pass: it may stay once that item has left it.
bool stay_put(PassState& pass, const std::string& old, const std::string& now) {
  if (pass.paths.has_path(old)) return false;
  retarget_paths(pass, now, old);
  place_below_folder_staying(pass, old);
  return true;
}

// `stayed` is set when a folder stays put, which frees its place in the tree for another.
Result<void> mirror_folder_move(PassState& pass, const std::string& id, bool& stayed) {
  const std::string* now_at = pass.paths.path_of(id);
  const Seen* seen = pass.saved.seen_of(id);
  if (!now_at || !seen) return {};
  const std::string old = seen->rel_path;
  const std::string now = *now_at;
  // A folder cannot be renamed into itself (D moved to D/E once a new D took its name); its
  // files follow one by one through reconciliation instead.
  if (old == now || at_or_under(now, old)) return {};
  const auto old_item = pass.local.look(old);
  if (old_item && old_item->kind == LocalKind::missing)
    return follow_move_made_here(pass, old, now);
  if (!old_item || old_item->kind != LocalKind::folder) return {};
  if (const auto taken = pass.local.look(now); taken && taken->kind != LocalKind::missing) {
    // A new place behind a link is left alone; the folder stays where it lies, with what the
    // user put in it, rather than go up as new.
    if (taken->kind == LocalKind::link) {
      stayed = stay_put(pass, old, now) || stayed;
      return {};
    }
    if (taken->kind == LocalKind::folder && !seen_at(pass, now, true)) {
      auto merged = merge_into(pass, old, now);
      if (!merged) return fail(merged.error());
      // When they cannot merge, the item takes a folder that no saved item lay at, and the old
      // one is the user's: staying put, the item would leave that folder to go up under its own
      // name, refused on every pass. A folder of an item deleted in the account may still hold
      // what is yet to leave it; the item stays until it has.
      if (*merged || !seen_at(pass, now)) return {};
      if (!may_hold_what_is_yet_to_leave(pass, now) && holds_only_items(pass, old)) return {};
    }
    stayed = stay_put(pass, old, now) || stayed;
    return {};
  }
  auto moved_here = move_with_saved(pass, old, now);
  if (!moved_here) return fail(moved_here.error());
  if (*moved_here) pass.report.done(name_of(now));
  return {};
}

Result<void> mirror_remote_folder_moves(PassState& pass) {
  std::vector<std::string> ids = folder_ids(pass);
  sort_shallowest_first(ids, [&](const std::string& id) -> std::string_view {
    const Seen* seen = pass.saved.seen_of(id);
    return seen ? std::string_view(seen->rel_path) : std::string_view();
  });
  // Until no folder stays put: each that does gives up its place in the tree, where another
  // folder that could not stay may stay, or move. A folder that stayed lies at its last-seen
  // place and stays no more, so the rounds end; the bound only makes that plain.
  bool stayed = true;
  for (size_t round = 0; stayed && round <= ids.size(); ++round) {
    stayed = false;
    for (const std::string& id : ids) {
      if (auto mirrored = mirror_folder_move(pass, id, stayed); !mirrored) return mirrored;
    }
  }
  return {};
}

// ---- step 2: local folder moves sent to the account ----

// Folders of the tree whose last-seen place is empty now, shallowest first. A link at the place,
// or on the way, stands for a folder left alone (as the local deletions leave it): it has not
// moved, and the user's new folder of the same shape is no move of it.
std::vector<std::pair<std::string, std::string>> missing_folders(PassState& pass) {
  std::vector<std::pair<std::string, std::string>> missing;
  for (const std::string& id : folder_ids(pass)) {
    const Seen* seen = pass.saved.seen_of(id);
    if (!seen || present(pass, seen->rel_path)) continue;
    if (const auto item = pass.local.look(seen->rel_path); item && item->kind == LocalKind::link)
      continue;
    missing.emplace_back(id, seen->rel_path);
  }
  sort_shallowest_first(missing, [](const auto& item) -> std::string_view { return item.second; });
  return missing;
}

// Same names are not enough: a folder of the same shape may hold other content. Every saved
// child file with a record must still hash, at the candidate, to the record's local hash.
bool same_files(PassState& pass, const std::string& old, const std::string& candidate) {
  bool same = true;
  pass.saved.for_each_seen([&](ItemNumber n, const Seen& seen) {
    if (!same || parent_path(seen.rel_path) != old) return;
    const std::optional<Record> record = pass.saved.record(n);
    if (!record) return;
    auto hash = pass.local.hash(candidate + "/" + name_of(seen.rel_path));
    if (!hash || *hash != record->local_sha) same = false;
  });
  return same;
}

// The writable folders of the tree that hold nothing in the account.
IdSet empty_folders(const PassState& pass) {
  IdSet empty, parents;
  for (const RemoteNode& node : *pass.nodes) {
    if (node.kind == "folder" && node.writable) empty.insert(node.id);
    if (node.parent_id) parents.insert(*node.parent_id);
  }
  std::erase_if(empty, [&](const std::string& id) { return parents.contains(id); });
  return empty;
}

// The id of the tree's folder placed at `rel` when it lay there here too and is one of `empty`:
// a folder of the walk standing at `rel` now, of another folder's shape, means the user removed
// this one and moved the other into its place. Nothing otherwise.
std::optional<std::string> removed_folder_at(PassState& pass, const IdSet& empty,
                                             const std::string& rel) {
  const std::string* id = pass.paths.id_at(rel);
  if (!id || !empty.contains(*id) || left_alone(pass, *id) || pass.unknown.holds_path(rel))
    return std::nullopt;
  const Seen* seen = pass.saved.seen_of(*id);
  if (!seen || seen->rel_path != rel) return std::nullopt;
  return *id;
}

// Sends the folder removed here to the trash, freeing its name in the account for the folder
// moved into its place. False when it stays (an error line, or refused as read only).
Result<bool> trash_removed_folder(PassState& pass, const std::string& id, const std::string& rel) {
  pass.report.deleting(name_of(rel));
  auto trashed = trash_item(pass, id);
  if (!trashed) {
    if (trashed.error().kind != FailureKind::read_only)
      pass.report.error(name_of(rel), trashed.error().text);
    return false;
  }
  if (auto forgotten = pass.saved.forget(id); !forgotten) return fail(forgotten.error());
  pass.paths.erase(id);
  pass.report.done(name_of(rel));
  return true;
}

// True when some file saved below `old`, at any depth, lies at its place below `candidate`
// holding what its record says was synced: the folder there came from `old`. A folder whose
// files never lay here (behind a link, say) brings none, whatever names the user gave.
bool brought_synced_file(PassState& pass, const std::string& old, const std::string& candidate) {
  bool brought = false;
  pass.saved.for_each_seen([&](ItemNumber n, const Seen& seen) {
    if (brought || seen.rel_path == old || !at_or_under(seen.rel_path, old)) return;
    const std::optional<Record> record = pass.saved.record(n);
    if (!record) return;
    auto hash = pass.local.hash(moved(seen.rel_path, old, candidate));
    brought = hash && *hash == record->local_sha;
  });
  return brought;
}

// The local folders of the old folder's shape that are its new place: free in the tree, or the
// place of an empty folder removed here, when the old folder's synced files came with it (the
// user may as well have put files of those names into a folder kept here).
std::vector<std::string> folder_candidates(PassState& pass,
                                           const std::vector<std::string>& local_paths,
                                           const std::unordered_set<std::string>& claimed,
                                           const IdSet& empty, const std::string& old,
                                           const std::set<std::string>& old_names) {
  std::vector<std::string> candidates;
  for (const std::string& folder : pass.local_folders) {
    const bool placed = pass.paths.has_path(folder);
    if ((placed && !removed_folder_at(pass, empty, folder)) || claimed.contains(folder)) continue;
    if (names_under(local_paths, folder) != old_names) continue;
    if (same_files(pass, old, folder) && (!placed || brought_synced_file(pass, old, folder)))
      candidates.push_back(folder);
  }
  return candidates;
}

Result<void> send_local_folder_moves(PassState& pass) {
  const auto missing = missing_folders(pass);
  if (missing.empty()) return {};
  std::vector<std::string> local_paths = pass.local_folders;
  local_paths.insert(local_paths.end(), pass.local_files.begin(), pass.local_files.end());
  std::unordered_set<std::string> claimed;
  const IdSet empty = empty_folders(pass);
  for (const auto& [id, old] : missing) {
    if (left_alone(pass, id) || pass.unknown.holds_path(old)) continue;
    // Taken now, so that moves made earlier in this loop are already in the saved paths.
    const std::set<std::string> old_names = names_under(saved_paths(pass.saved), old);
    if (old_names.empty()) continue;
    const auto candidates = folder_candidates(pass, local_paths, claimed, empty, old, old_names);
    if (candidates.empty()) continue;
    if (candidates.size() > 1) {
      pass.settled_ids.insert(id);
      continue;
    }
    const std::string& target = candidates.front();
    if (const auto removed = removed_folder_at(pass, empty, target)) {
      auto trashed = trash_removed_folder(pass, *removed, target);
      if (!trashed) return fail(trashed.error());
      if (!*trashed) {
        pass.settled_ids.insert(id);
        continue;
      }
    }
    // Renamed on both sides: the tree already has the remote's new place, which moves too.
    const std::string* tree_at = pass.paths.path_of(id);
    const std::string tree_path = tree_at ? *tree_at : old;
    if (!send_move(pass, id, old, target)) continue;
    claimed.insert(target);
    retarget_paths(pass, old, target);
    if (tree_path != old && tree_path != target) retarget_paths(pass, tree_path, target);
    if (auto rewritten = rewrite_saved(pass, old, target); !rewritten) return rewritten;
    pass.report.done(name_of(target));
  }
  return {};
}

// True when no item of the tree is placed at `rel`, or a folder is.
bool only_a_folder_at(const PassState& pass, const std::string& rel) {
  const std::string* id = pass.paths.id_at(rel);
  if (!id || !pass.nodes) return !id;
  return std::ranges::any_of(*pass.nodes, [&](const RemoteNode& node) {
    return node.id == *id && node.kind == "folder";
  });
}

// ---- file moves ----

using HashIndex = std::unordered_map<std::string, std::vector<std::string>>;

// Every local file the account does not know, by content. A file that cannot be read is an
// error line; `passed_over` tells the caller one was passed over, as is every file in a place
// left alone (where a move of unknown outcome went, or a folder whose making is unknown).
HashIndex hash_unknown_files(PassState& pass, bool& passed_over) {
  // A file at a record's path (a kept conflict copy) is no unknown file: taken for a moved one,
  // it would be renamed into that remote file and then overwritten by its changes. Nor is a file
  // kept from an item deleted in the account: it lay there already.
  RecordedPaths recorded(pass.saved);
  HashIndex index;
  for (const std::string& file : pass.local_files) {
    if (pass.paths.has_path(file) || recorded.contains(file) || pass.kept_files.contains(file))
      continue;
    if (pass.unknown.holds_path(file)) {
      passed_over = true;
      continue;
    }
    auto hash = pass.local.hash(file);
    if (!hash) {
      pass.report.error(name_of(file), hash.error());
      passed_over = true;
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

// Of several files of one content, the one of the same name as `rel`, when there is exactly one.
std::optional<std::string> same_name(const std::vector<std::string>& files, const std::string& rel) {
  std::optional<std::string> found;
  for (const std::string& file : files) {
    if (name_of(file) != name_of(rel)) continue;
    if (found) return std::nullopt;
    found = file;
  }
  return found;
}

// With `named_only`, only a file of the record's own name is taken; the files left go to the
// records without one in a second round, so a file is not taken by a record of another name
// while one of its own name is missing too.
// The record of a remote file `id` whose file may have moved: missing, with a content to match.
std::optional<Record> movable_record(PassState& pass, const IdSet& file_ids,
                                     const std::string& id) {
  if (!file_ids.contains(id)) return {};  // also the pseudo records of kept conflict copies
  const std::optional<Record> record = pass.saved.record(id);
  if (!record) return {};
  if (record->local_sha.empty() || present(pass, record->rel_path)) return {};
  if (left_alone(pass, id) || pass.unknown.holds_path(record->rel_path)) return {};
  // An item whose place in the tree lies behind a link is left alone, and so was the file its
  // record names: what that file held at the end is not known, so no file is taken for it.
  if (const std::string* now = pass.paths.path_of(id)) {
    if (const auto item = pass.local.look(*now); item && item->kind == LocalKind::link) return {};
  }
  return record;
}

Result<void> settle_file_move(PassState& pass, const IdSet& file_ids, HashIndex& index,
                              const std::string& id, bool named_only) {
  const std::optional<Record> found = movable_record(pass, file_ids, id);
  if (!found) return {};
  const Record record = *found;

  std::vector<std::string> candidates;
  if (const auto same = index.find(record.local_sha); same != index.end()) {
    std::ranges::copy_if(same->second, std::back_inserter(candidates),
                         [&](const std::string& file) { return !pass.paths.has_path(file); });
  }
  if (named_only) {
    const auto named = same_name(candidates, record.rel_path);
    if (!named) return {};
    candidates = {*named};
  }
  if (candidates.empty()) return {};
  if (candidates.size() > 1) {
    pass.settled_ids.insert(id);
    return {};
  }
  const std::string target = candidates.front();
  if (!send_move(pass, id, record.rel_path, target)) return {};
  std::erase(index[record.local_sha], target);
  return record_file_move(pass, id, target);
}

// Every content the records of the missing files `ids` name that a file here may be matched
// with (movable_record): not a kept conflict copy's, which is no item of the account.
std::unordered_set<std::string> recorded_shas(PassState& pass, const IdSet& file_ids,
                                              const std::vector<std::string>& ids) {
  std::unordered_set<std::string> shas;
  for (const std::string& id : ids) {
    if (const auto record = movable_record(pass, file_ids, id)) shas.insert(record->local_sha);
  }
  return shas;
}

// The unknown files of a content in `shas`, by their device and inode, with that content. A
// content that two or more of them hold is passed over: one of them may well be a copy of the
// other, and a new file (a copy) can get the device and inode of a file deleted just before,
// which the file system gives again, so they would not tell a missing file's own file then.
using FilesByIdentity =
    std::map<std::pair<uint64_t, uint64_t>, std::pair<std::string, std::string>>;
FilesByIdentity files_by_identity(PassState& pass, const HashIndex& index,
                                  const std::unordered_set<std::string>& shas) {
  FilesByIdentity files;
  for (const auto& [sha, list] : index) {
    if (!shas.contains(sha) || list.size() > 1) continue;
    for (const std::string& file : list) {
      if (const LocalItem* walked = pass.local.walked(file))
        files.emplace(std::pair(walked->identity.device, walked->identity.inode),
                      std::pair(sha, file));
    }
  }
  return files;
}

// A missing file's own file (the device and inode the sync cache holds for its item) found
// elsewhere, edited to what the record of another missing file held (`files`, by
// files_by_identity of those contents): it is its item moved and edited, not the other moved
// there, whose file was deleted here. Taken by content for the other, its own item would go to
// the trash and the other's change in the account would come down over the edit. So it goes
// before the matches by content.
Result<void> settle_own_file_move(PassState& pass, const IdSet& file_ids, HashIndex& index,
                                  const std::string& id, const FilesByIdentity& files) {
  const std::optional<Record> record = movable_record(pass, file_ids, id);
  const std::optional<CacheEntry> cached = record ? cached_sync(id) : std::nullopt;
  if (!cached) return {};
  const auto own = files.find(std::pair(cached->device, cached->inode));
  if (own == files.end() || own->second.first == record->local_sha) return {};
  const auto& [sha, target] = own->second;
  std::vector<std::string>& same = index[sha];
  if (std::ranges::find(same, target) == same.end() || pass.paths.has_path(target) ||
      !send_move(pass, id, record->rel_path, target))
    return {};
  std::erase(same, target);
  return record_file_move(pass, id, target);
}

// A kept conflict copy missing at its recorded place, whose content one unknown file here holds:
// it moved with its folder (a folder renamed here that is not one move, its files moved one by
// one). Its record follows it; nothing is sent, so it stays a copy on this computer only.
Result<void> follow_kept_copy(PassState& pass, HashIndex& index, const std::string& key) {
  const std::optional<Record> found = pass.saved.record(key);
  if (!found || found->local_sha.empty() || present(pass, found->rel_path)) return {};
  const auto same = index.find(found->local_sha);
  if (same == index.end() || same->second.empty()) return {};
  const auto named = same->second.size() == 1 ? std::optional(same->second.front())
                                              : same_name(same->second, found->rel_path);
  if (!named) return {};
  Record record = *found;
  record.rel_path = *named;
  std::erase(same->second, *named);
  return pass.saved.put_record(key, record);
}

// A synced file missing at its recorded place while the tree places it where a file lies here
// that no other record speaks for: it was moved the same way on both sides (or moved here and
// sent, and the reply was lost). The saved rows follow the tree, and its id leaves `ids`;
// reconciliation compares the contents as usual.
Result<void> follow_file_moves_made_here(PassState& pass, std::vector<std::string>& ids) {
  RecordedPaths recorded(pass.saved);
  Result<void> result;
  std::erase_if(ids, [&](const std::string& id) {
    const std::string* now = pass.paths.path_of(id);
    if (!result || !now || left_alone(pass, id) || recorded.contains(*now)) return false;
    const auto item = pass.local.look(*now);
    if (!item || item->kind != LocalKind::file) return false;
    result = pass.saved.move_file(id, *now);
    return result.has_value();
  });
  return result;
}

// A file that could not be hashed (or was passed over) may be where a missing file went: keep
// every missing one from the trash for this pass.
void hold_missing_files(PassState& pass) {
  pass.saved.for_each_record([&](ItemNumber n, const std::string& rel) {
    if (!present(pass, rel)) pass.settled_ids.insert(pass.saved.key_of(n));
  });
}

// A folder made here under a noted name by a pass that ended before it saved where: its item
// has no last-seen place, so this pass may place it elsewhere (its plain place, left by the
// item that held it). The folder follows the item there when nothing lies there; left without
// an item, it would go up as a new folder under the noted name.
Result<void> follow_unsaved_noted_folders(PassState& pass) {
  std::unordered_set<std::string> unknown;
  for (const std::string& folder : pass.local_folders)
    if (!pass.paths.has_path(folder)) unknown.insert(folder);
  if (unknown.empty() || !pass.nodes) return {};
  for (const RemoteNode& node : *pass.nodes) {
    const std::string* path = pass.paths.path_of(node.id);
    if (node.kind != "folder" || !path || pass.saved.seen_of(node.id)) continue;
    const std::string noted = rel_note(*path, node.id), now = *path;
    if (!unknown.contains(noted)) continue;
    const auto there = pass.local.look(now);
    if (!there || there->kind != LocalKind::missing) continue;
    // Files it got before the pass ended have their records already, which follow it.
    auto moved = move_with_saved(pass, noted, now);
    if (!moved) return fail(moved.error());
    if (*moved) unknown.erase(noted);
  }
  return {};
}

// Where the folder `node` of the tree was made here, when that lies in its parent's last-seen
// place while the parent lies elsewhere in this pass: a folder there ("E (id)/D") that the walk
// found and that no item lies or lay at. Nothing for a folder with a last-seen place of its own.
std::optional<std::string> made_in_parents_old_place(const PassState& pass,
                                                     const RemoteNode& node) {
  if (node.kind != "folder" || !node.parent_id || pass.saved.seen_of(node.id) ||
      left_alone(pass, node.id))
    return std::nullopt;
  const std::string* now = pass.paths.path_of(node.id);
  const std::string* parent_now = pass.paths.path_of(*node.parent_id);
  const Seen* parent_seen = pass.saved.seen_of(*node.parent_id);
  if (!now || !parent_now || !parent_seen || parent_seen->rel_path == *parent_now ||
      parent_path(*now) != *parent_now)
    return std::nullopt;
  std::string made_at = parent_seen->rel_path + "/" + name_of(*now);
  if (pass.paths.has_path(made_at) || seen_at(pass, made_at) || pass.unknown.holds_path(made_at) ||
      !std::ranges::count(pass.local_folders, made_at))
    return std::nullopt;
  return made_at;
}

// A folder made in the account by an earlier pass has no last-seen place: that pass's tree did
// not list it. Where its parent has since taken another folder here, one that it could not merge
// with (mirror_folder_move), the tree places the made folder in that one, and the folder it was
// made from, left in the parent's old place, would go up once more as new, and keep that place
// from emptying. It follows its item when nothing lies at the item's place, with what it holds
// and their saved rows.
Result<void> follow_unsaved_folders_of_moved_parents(PassState& pass) {
  if (!pass.nodes) return {};
  for (const RemoteNode& node : *pass.nodes) {
    const std::optional<std::string> made_at = made_in_parents_old_place(pass, node);
    if (!made_at) continue;
    const std::string now = *pass.paths.path_of(node.id);
    const auto from = pass.local.look(*made_at);
    const auto parent = pass.local.look(*parent_path(now));
    const auto there = pass.local.look(now);
    if (!from || from->kind != LocalKind::folder || !parent || parent->kind != LocalKind::folder ||
        !there || there->kind != LocalKind::missing)
      continue;
    auto moved = move_with_saved(pass, *made_at, now);
    if (!moved) return fail(moved.error());
    if (*moved) pass.report.done(name_of(now));
  }
  return {};
}

// The kept noted folders that have gone to their plain paths (`settled`) are no longer kept,
// and their items' rows go; those of the folders that stay are kept, so that the next pass
// knows those folders again.
Result<void> forget_items_of_settled_folders(PassState& pass,
                                             const std::set<std::string>& settled) {
  std::erase_if(pass.kept_noted_folders,
                [&](const auto& kept) { return settled.contains(kept.first); });
  for (const std::string& rel : settled) {
    const auto item = pass.kept_noted_folder_items.find(rel);
    if (item == pass.kept_noted_folder_items.end()) continue;
    if (auto forgotten = pass.saved.forget(item->second); !forgotten) return forgotten;
    pass.kept_noted_folder_items.erase(item);
  }
  return {};
}

// ---- folders kept at a noted name ----

// Where an item named `name` goes in `folder` when that name is taken there: the first of the
// names the account gives a new file whose name is taken ("a (this computer)", ...) at which
// nothing lies here and no item of the tree is placed.
Result<std::string> fallback_rel(PassState& pass, const std::string& folder,
                                 const std::string& name) {
  for (size_t n = 1;; ++n) {
    const std::string rel = (folder.empty() ? "" : folder + "/") + fallback_name(name, n);
    const auto taken = pass.local.look(rel);
    if (!taken) return fail(taken.error());
    if (taken->kind == LocalKind::missing && !pass.paths.has_path(rel)) return rel;
  }
}

// True when the file at `rel` is a kept conflict copy: this computer's alone, it moves with its
// record wherever it goes here.
bool kept_copy_at(const PassState& pass, const std::string& rel) {
  bool found = false;
  pass.saved.for_each_record([&](ItemNumber n, const std::string& at) {
    found = found || (at == rel && is_hold_key(pass.saved.key_of(n)));
  });
  return found;
}

// Readies the folder kept at `from` to merge into the folder at `to` where both hold an item of
// one name: two folders merge in turn; any other item of `from` moves beside the one at `to`
// under the name the account gives a new file whose name is taken ("a (this computer)"), and
// goes up from there as new. Nothing goes: even a file of the same content is the user's own.
// A file that another item's record places (one yet to leave) stays, and with it the clash; a
// kept conflict copy moves aside with its record, still this computer's alone. A link at `to`
// (which the walk does not list, and the pass never moves) clashes like any other item.
Result<void> clear_clashes(PassState& pass, const std::string& from, const std::string& to) {
  const std::set<std::string> there = walked_names(pass, to);
  RecordedPaths recorded(pass.saved);
  for (const std::string& name : walked_names(pass, from)) {
    if (!there.contains(name) && !link_here(pass, to + "/" + name)) continue;
    const std::string mine = from + "/" + name, theirs = to + "/" + name;
    const auto own = pass.local.look(mine);
    const auto other = pass.local.look(theirs);
    if (!own) return fail(own.error());
    if (!other) return fail(other.error());
    if (other->kind == LocalKind::missing) continue;  // gone since the walk: no clash
    if (own->kind == LocalKind::folder && other->kind == LocalKind::folder) {
      if (auto cleared = clear_clashes(pass, mine, theirs); !cleared) return cleared;
      if (auto merged = merge_into(pass, mine, theirs); !merged) return fail(merged.error());
      continue;
    }
    if (own->kind == LocalKind::file && recorded.contains(mine) && !kept_copy_at(pass, mine))
      continue;
    auto free = fallback_rel(pass, to, name);
    if (!free) return fail(free.error());
    if (auto moved = move_with_saved(pass, mine, *free); !moved) return fail(moved.error());
  }
  return {};
}

// ---- new folders under noted names ----

// True when a saved item (a seen row or a record) lies at or under `folder`.
bool saved_under(const PassState& pass, const std::string& folder) {
  bool found = false;
  pass.saved.for_each_seen([&](ItemNumber, const Seen& seen) {
    found = found || at_or_under(seen.rel_path, folder);
  });
  pass.saved.for_each_record([&](ItemNumber, const std::string& rel) {
    found = found || at_or_under(rel, folder);
  });
  return found;
}

// True when the tree places item `n`, saved below `folder`, outside it: its file follows it out.
bool follows_out_of(const PassState& pass, ItemNumber n, const std::string& folder) {
  const std::string* now = pass.paths.path_of(n);
  return in_tree(pass, n) && now && !at_or_under(*now, folder);
}

// True when the walk found below `folder` files at `leaving` and nothing else (the walk sees no
// link).
bool holds_only(const PassState& pass, const std::string& folder,
                const std::set<std::string>& leaving) {
  const auto below = [&](const std::string& rel) {
    return rel != folder && at_or_under(rel, folder);
  };
  bool found = false;
  for (const std::string& rel : pass.local_files) {
    if (!below(rel)) continue;
    if (!leaving.contains(rel)) return false;
    found = true;
  }
  return found && std::ranges::none_of(pass.local_folders, below);
}

// True when the item of the tree that last lay at `folder` lies elsewhere in this pass and no
// other saved item lies at or under it: the item took a folder here that it could not merge with
// (mirror_folder_move), or went to a folder here that it joins without this one, and the folder
// at its noted name is left to what the user put in it. Items below it that the tree places
// outside it follow it out (their files, where still here, with them); where the walk found
// nothing else in it, and those files untouched since, it is left to empty instead
// (folders_left_to_empty).
bool left_by_its_item(const PassState& pass, const std::string& folder) {
  bool left = false, other = false;
  std::set<std::string> leaving;
  pass.saved.for_each_seen([&](ItemNumber n, const Seen& seen) {
    if (!at_or_under(seen.rel_path, folder)) return;
    const std::string* now = pass.paths.path_of(n);
    const bool moved_on = seen.rel_path == folder && in_tree(pass, n) && now && *now != folder;
    if (seen.rel_path != folder && follows_out_of(pass, n, folder)) return;
    (moved_on ? left : other) = true;
  });
  pass.saved.for_each_record([&](ItemNumber n, const std::string& rel) {
    if (!at_or_under(rel, folder)) return;
    if (!follows_out_of(pass, n, folder))
      other = true;
    else if (pass.local.walked(rel))
      leaving.insert(rel);
  });
  return left && !other && !holds_only(pass, folder, leaving);
}

// The shallowest folder of the walk that is new (no item placed there, nothing saved at or under
// it but an item that left it, left_by_its_item) and whose name `plain_name` changes, other than
// those in `tried`.
std::optional<std::string> new_noted_folder(const PassState& pass, const PlainName& plain_name,
                                            const std::set<std::string>& tried) {
  std::optional<std::string> found;
  for (const std::string& rel : pass.local_folders) {
    if ((found && depth(rel) >= depth(*found)) || tried.contains(rel) ||
        pass.paths.has_path(rel) || pass.unknown.holds_path(rel))
      continue;
    const std::string name = name_of(rel);
    if (plain_name(name) != name && (!saved_under(pass, rel) || left_by_its_item(pass, rel)))
      found = rel;
  }
  return found;
}

// Where the new folder at `rel` goes: its plain name when nothing lies there and no item of the
// tree is placed there, else beside that under the name a new file takes when its name is taken.
Result<std::string> plain_place(PassState& pass, const std::string& rel, const std::string& plain) {
  const std::string folder = parent_path(rel).value_or("");
  const std::string at = (folder.empty() ? "" : folder + "/") + plain;
  const auto there = pass.local.look(at);
  if (!there) return fail(there.error());
  if (there->kind == LocalKind::missing && !pass.paths.has_path(at)) return at;
  return fallback_rel(pass, folder, plain);
}

}  // namespace

Result<void> settle_new_noted_folders(PassState& pass, const PlainName& plain_name) {
  std::set<std::string> tried;
  while (const auto rel = new_noted_folder(pass, plain_name, tried)) {
    tried.insert(*rel);
    auto target = plain_place(pass, *rel, plain_name(name_of(*rel)));
    if (!target) return fail(target.error());
    auto moved = move_with_saved(pass, *rel, *target);
    if (!moved) return fail(moved.error());
  }
  return {};
}

Result<void> settle_renames(PassState& pass) {
  if (auto followed = follow_unsaved_noted_folders(pass); !followed) return followed;
  if (auto mirrored = mirror_remote_folder_moves(pass); !mirrored) return mirrored;
  if (auto followed = follow_unsaved_folders_of_moved_parents(pass); !followed) return followed;
  return send_local_folder_moves(pass);
}

Result<void> settle_kept_noted_folders(PassState& pass) {
  std::set<std::string> settled;
  for (const auto& [rel, plain] : pass.kept_noted_folders) {
    const auto item = pass.local.look(rel);
    const auto there = pass.local.look(plain);
    if (pass.paths.has_path(rel) || !item || item->kind != LocalKind::folder || !there) continue;
    if (there->kind == LocalKind::folder) {
      if (auto cleared = clear_clashes(pass, rel, plain); !cleared) return cleared;
      auto merged = merge_into(pass, rel, plain);
      if (!merged) return fail(merged.error());
      if (*merged) settled.insert(rel);
      continue;
    }
    if (there->kind != LocalKind::missing || !only_a_folder_at(pass, plain)) continue;
    auto moved = move_with_saved(pass, rel, plain);
    if (!moved) return fail(moved.error());
    if (*moved) settled.insert(rel);
  }
  return forget_items_of_settled_folders(pass, settled);
}

Result<void> settle_file_renames(PassState& pass) {
  // Only a record whose file is missing can have moved; the walk answers for the others. The
  // unknown files are hashed, to find where one went, only when some record's file is missing
  // (a first upload of many new files reads none of them twice).
  std::vector<std::string> ids;
  bool missing = false;
  pass.saved.for_each_record([&](ItemNumber n, const std::string& rel) {
    if (present(pass, rel)) return;
    missing = true;
    if (!pass.saved.record(n)->local_sha.empty()) ids.push_back(pass.saved.key_of(n));
  });
  if (!missing) return {};
  if (auto followed = follow_file_moves_made_here(pass, ids); !followed) return followed;
  bool passed_over = false;
  HashIndex index = hash_unknown_files(pass, passed_over);
  if (pass.nodes) {
    if (!ids.empty()) {
      IdSet file_ids;
      for (const RemoteNode& node : *pass.nodes) {
        if (node.kind == "file") file_ids.insert(node.id);
      }
      const FilesByIdentity own =
          files_by_identity(pass, index, recorded_shas(pass, file_ids, ids));
      for (const std::string& id : ids) {
        if (auto settled = settle_own_file_move(pass, file_ids, index, id, own); !settled)
          return settled;
      }
      for (const bool named_only : {true, false}) {
        for (const std::string& id : ids) {
          if (auto settled = settle_file_move(pass, file_ids, index, id, named_only); !settled)
            return settled;
        }
      }
      // Kept copies after the files: a synced file's move takes a content they share.
      for (const std::string& id : ids) {
        if (!is_hold_key(id)) continue;
        if (auto followed = follow_kept_copy(pass, index, id); !followed) return followed;
      }
    }
  }
  if (passed_over) hold_missing_files(pass);
  return {};
}

Result<void> rewrite_saved(PassState& pass, const std::string& from, const std::string& to) {
  return pass.saved.move_paths(from, to);
}

void retarget_paths(PassState& pass, const std::string& from, const std::string& to) {
  pass.paths.move(from, to);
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
