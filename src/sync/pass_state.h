// The working state of one sync pass, shared by its steps (reconciliation, move settlement and
// the pass itself). It lives only while the pass runs, on the sync worker thread; nothing here is
// shared with another thread.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http.h"
#include "state/records.h"
#include "state/store.h"
#include "sync/item_table.h"
#include "sync/local_fs.h"
#include "sync/pass_report.h"
#include "sync/path_index.h"
#include "sync/paths.h"
#include "sync/saved_state.h"
#include "sync/sync_folder.h"
#include "sync/unknown_outcomes.h"

namespace cloud {

using IdSet = std::unordered_set<std::string>;

struct PassState {
  platform::HttpClient& client;  // one client for every request of the pass
  PassReport& report;            // where the pass shows what it does
  std::string token;
  SavedState saved;  // the store's rows and their entries, on one connection for the pass
  std::filesystem::path sync_dir;
  // The sync folder as found at the start of the pass, through which every look at and change
  // of it goes; nothing is trashed once it is gone or another folder stands in its place.
  SyncFolder local{sync_dir};

  const std::vector<RemoteNode>* nodes = nullptr;  // the tree, in the service's order
  // The pass's items by number (made from the tree once it is in hand), which the path index
  // shares.
  Items items = std::make_shared<ItemTable>();
  PathIndex paths{};  // every node that has a path, and every item the pass creates
  std::vector<std::string> local_folders{};  // the local walk, in walk order
  std::vector<std::string> local_files{};
  IdSet settled_ids{};  // held back by move settlement or unreadable files: never trashed this pass
  // Items the pass moved in the account (local moves it sent): they no longer lie where the
  // tree fetched at the start placed them.
  IdSet moved_ids{};
  // Places in the account ("E/c (this computer)") that moves of the pass gave items whose files
  // here lie at other paths (under their noted names): no later move of the pass takes them.
  std::unordered_set<std::string> names_given{};
  // New folders here whose making the account refused as read only: nothing in them goes up in
  // this pass.
  std::set<std::string> refused_folders{};
  // Items whose change request's outcome is unknown: left alone for the rest of the pass.
  UnknownOutcomes unknown{};
  // Files kept here although their items were deleted in the account: they go up as new, and
  // are never taken for another item's file moved there.
  std::unordered_set<std::string> kept_files{};
  // Folders kept here at a noted path although their items were deleted in the account, for
  // what the user put in them: each with the plain path its item waited for. Their items keep
  // their seen rows until settle_kept_noted_folders.
  std::vector<std::pair<std::string, std::string>> kept_noted_folders{};
  // Those of them kept under their items' noted names, with the items' ids: the items keep
  // their saved rows until the files have gone up.
  std::unordered_map<std::string, std::string> kept_noted{};
  // Items deleted in the account whose files here, under their noted names ("b (id)"), the pass
  // removed: forgotten only once its uploads are done. A copy of such a file that the user made
  // (with a folder) goes up under the item's own name, and only the item's saved rows tell a
  // pass that "id" is an item's, should an earlier one end before that upload.
  std::vector<std::string> forgotten_at_end{};
  // The items of the kept noted folders, by folder: each keeps its seen row until its folder
  // has gone to its plain path, so that a later pass still knows the folder for this computer's
  // alone while it stays (it never goes up as a new folder).
  std::unordered_map<std::string, std::string> kept_noted_folder_items{};
  // Items kept out of step for their name or length, on either side: each an error line once
  // the pass's own work is done, so lines that every pass repeats never crowd out its failures.
  std::vector<Unlisted> unsynced{};
};

// True while the sync folder is still the one the pass started with.
inline bool folder_intact(const PassState& pass) { return pass.local.intact(); }

// True when the item is left alone for the rest of the pass (unknown_outcomes.h): its id, or its
// place among the pass's paths, is one a change request of unknown outcome was about.
inline bool left_alone(const PassState& pass, std::string_view id) {
  if (pass.unknown.empty()) return false;
  if (pass.unknown.holds_id(id)) return true;
  const std::string* path = pass.paths.path_of(id);
  return path && pass.unknown.holds_path(*path);
}

// True when the item numbered `number` is a node of the pass's tree. The pass's saved state and
// path index number their items in pass.items.
inline bool in_tree(const PassState& pass, ItemNumber number) {
  return number < pass.items->tree_size();
}

// True when a symbolic link stands at `rel` itself, in a folder (not only somewhere on its way):
// the pass never moves or replaces it, so it holds its place (kLinkHere).
bool link_here(PassState& pass, std::string_view rel);

// The item number of a node of the pass's tree (pass.nodes, from which pass.items was made).
inline ItemNumber number_of(const PassState& pass, const RemoteNode& node) {
  return pass.items->node(static_cast<size_t>(&node - pass.nodes->data()));
}

}  // namespace cloud
