// Relative paths: how the sync engine names every item on both sides, the path map of one
// account tree, and the walk that lists the sync folder.
//
// A relative path is UTF-8 text of components joined by "/", with no "/" at either end, no
// empty component and no component "." or "..": Photos/2024/a.jpg. The sync folder itself has
// none; the empty text names no item. Paths compare as exact text (case and white space count).
// Its depth is the number of "/" in it.
//
// Everything here is pure computation on the caller's data (the walk itself is in
// sync_folder.h). Nothing keeps state between calls or takes a lock; every function runs on its
// caller's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "state/records.h"
#include "sync/item_table.h"

namespace cloud {

// Remote id -> relative path.
using PathMap = std::unordered_map<std::string, std::string>;

// The longest local path the system opens, in bytes.
inline constexpr size_t kLongestLocalPath = 4095;

// Why an item stays out of step: the second half of its error line.
inline constexpr char kNameHoldsBackslash[] = "Not synced because its name holds a backslash";
inline constexpr char kNameEndsInSpace[] =
    "Not synced because its name begins or ends with white space";
inline constexpr char kNameHoldsControl[] =
    "Not synced because its name holds a control character";
inline constexpr char kNameHoldsReplacement[] =
    "Not synced because its name holds the replacement character U+FFFD";
inline constexpr char kNameNotUtf8[] = "Not synced because its name is not valid UTF-8";
inline constexpr char kNameRefused[] = "Not synced because the account cannot take its name";
inline constexpr char kPathTooLong[] = "Not synced because its path is too long";

// The path component a remote name gives: the name trimmed of Unicode white space at both ends,
// then with every "/" and "\" deleted (the trim is not repeated). Nothing when the result is
// empty, ".", "..", not valid UTF-8, longer than 255 bytes, holds a control character (below
// U+0020, U+007F, or U+0080 to U+009F), holds U+FFFD (which stands for a character that could
// not be read, such as a lone surrogate in the service's reply), or ends with ".meridpart" (the
// partial-download suffix, which the walk never lists).
std::optional<std::string> clean_name(std::string_view name);

// How long a relative path of an item in the folder `base` may be: its local path (as join_rel
// gives it) must leave room for the partial download file's suffix twice (a comparison
// download's scratch file has a partial file of its own) within kLongestLocalPath. 0 when
// `base` itself leaves no room.
size_t longest_rel(const std::filesystem::path& base);

// The path map of one tree: every node that has a path, keyed by id.
//
// A node's plain path is its parent's path (the one the parent was given, noted or not), "/"
// and its cleaned name; a top-level node (no parent id) has its cleaned name alone. A node has no
// path when its name is not usable (see clean_name), its id is empty, holds "/" or NUL or begins
// with "hold:", its parent id names no node of the tree (the empty text included), its parent
// ids form a loop, some node up its chain has no path, or its path (noted, see below) would be
// longer than `longest` bytes. The ids of the nodes that have no path only for their length,
// while their parent's path fits, go to `too_long` (when given) in tree order: the first item of
// each chain that does not fit. When an id occurs twice in `nodes`, the later node is the one
// used, at the place of the first.
//
// No two ids get one path, and every plain path has an owner among the nodes that have it or is
// held (below), so a local item at that path is always known. A path is held by another node of
// the tree whose local file the saved state places there: its record's path (`recorded`, remote
// id -> the path of its local file). Only a node whose own
// last-seen path is that path keeps it (by 1); to any other it goes no sooner than the pass after
// the holder's place has moved, so a file that has yet to move away (or cannot, behind a link) is
// never taken for another item's. A symbolic link here (`links`, the paths of the links
// themselves) holds its path from every node that has a last-seen path: the pass never moves or
// replaces a link, so an item that lies elsewhere here stays there, under a noted name, rather
// than being placed behind the link while its folder is left without an item. Parents are placed
// before their children; among the nodes of
// one depth, claims go in this order:
//   1. a node whose last-seen path (`seen`, remote id -> the path an earlier pass recorded) is
//      its plain path keeps it, so reordering the tree never swaps two items; so does a node
//      that stayed in its folder under its name while the folder moved (its last-seen path
//      carried along to where the folder is now), unless another node holds that path;
//   2. a plain path that no node kept by 1, that is not held, and that every node having it
//      last saw in its noted form (see 4), goes to the first of those nodes in the order of
//      `nodes`: a node alone with its plain path takes it back, and so does one of the rest
//      when the owner has gone;
//   3. a node whose last-seen path (carried along as in 1) is a noted form of its plain path
//      keeps that;
//   4. the rest in the order of `nodes`: the plain path when it is free and not held, else
//      rel_note of it with the node's id, noted again with the id until the result is free (and
//      no path when that is longer than `longest`).
// Everything below a node lies under the path it got: the contents of a second folder named
// Photos lie in "Photos (id)".
//
// Linear in the number of nodes and the length of their paths; deep chains use no recursion.
PathMap build_paths(const std::vector<RemoteNode>& nodes, const PathMap& seen = {},
                    size_t longest = kLongestLocalPath,
                    std::vector<std::string>* too_long = nullptr, const PathMap& recorded = {},
                    const std::set<std::string>& links = {});

// The last-seen path of an item by its number, or null for none.
using SeenPathOf = std::function<const std::string*(ItemNumber)>;

// The item of the tree whose local file the saved state places at a path (by its record):
// kNoItem for none, kManyItems for more than one, kKeptFile for a file kept here from an item
// deleted in the account, kLinkHere for a symbolic link here (which the pass never moves). A
// kept file or a link holds its path only from items that lie elsewhere here already; a new one
// takes the path (and is compared with the kept file, or left alone behind the link).
using HolderOf = std::function<ItemNumber(std::string_view path)>;
inline constexpr ItemNumber kManyItems = kNoItem - 1;
inline constexpr ItemNumber kKeptFile = kNoItem - 2;
inline constexpr ItemNumber kLinkHere = kNoItem - 3;

// The paths where the records place the local files of the tree's items, for a HolderOf. A
// folder holds nothing: two folders of one name merge here, and what they hold is compared by
// the records of the files in them.
class HeldPaths {
 public:
  explicit HeldPaths(const ItemTable& items) : tree_size_(items.tree_size()) {}
  // Items that are not nodes of the tree are passed over.
  void recorded(ItemNumber item, std::string_view path) {
    if (item < tree_size_) note(item, path);
  }
  ItemNumber holder(std::string_view path) const;

 private:
  void note(ItemNumber item, std::string_view path);
  size_t tree_size_;
  std::unordered_map<std::string_view, ItemNumber> held_;  // views of the caller's paths
};

// An item given a noted path only because another item still lies at its plain path.
struct WaitingItem {
  ItemNumber item;
  std::string plain;
};

// The same paths by item number, for a table `items` made from `nodes` (ItemTable(nodes), ids
// interned later are not looked at): element n is the path of the item numbered n, empty for
// none; the result has items.tree_size() elements. `waiting` (when given) gets the items that
// have a noted path only because their plain path is held.
std::vector<std::string> build_item_paths(const std::vector<RemoteNode>& nodes,
                                          const ItemTable& items, const SeenPathOf& seen,
                                          const HolderOf& holder, size_t longest,
                                          std::vector<std::string>* too_long,
                                          std::vector<WaitingItem>* waiting = nullptr);

// True when noting `plain` with `id` (rel_note) one or more times gives `noted`.
bool noted_form(std::string_view plain, std::string_view id, std::string_view noted);

// The path of which `noted` is a noted form with `id` (noted_form), the shortest when there are
// more; nothing when it is none.
std::optional<std::string> plain_of_noted(std::string_view noted, std::string_view id);

// The local path of a relative path inside `base`. Empty pieces, "." and ".." are dropped, so
// the result never leaves `base`; "\" is an ordinary character.
std::filesystem::path join_rel(const std::filesystem::path& base, std::string_view rel);

// The last segment of a relative path (the whole path at the top level).
std::string name_of(std::string_view rel);

// The text before the last "/"; nothing for a top-level path.
std::optional<std::string> parent_path(std::string_view rel);

// True when `ancestor_id` is the parent, grandparent or a further ancestor of `id`, at most 64
// steps up, following the first node of `nodes` with each id. An item is not its own ancestor;
// an id missing from `nodes` gives false.
bool descendant_of(const std::vector<RemoteNode>& nodes, std::string_view id,
                   std::string_view ancestor_id);

// `rel` with the note set into its last component by note_name: docs.old/readme with the note
// 7f3a gives docs.old/readme (7f3a).
std::string rel_note(std::string_view rel, std::string_view note);

// The relative path of `local` inside `base`, comparing whole components (a trailing separator
// on either does not count). The empty text when `local` is `base` itself, lies outside it, or
// holds a component below `base` that is ".." or not valid UTF-8 (such a path names no item).
std::string rel_of(const std::filesystem::path& base, const std::filesystem::path& local);

// A file or folder that the walk passes over although the user made it: it stays out of the
// account, and the user should hear of it. `rel` is its relative path (with every byte that is
// not UTF-8 shown as U+FFFD), `why` one of the kName... texts or kPathTooLong.
struct Unlisted {
  std::string rel;
  std::string_view why;
};

// Names the walk passes over without a word, never reading further: names beginning with ".",
// "Thumbs.db", "desktop.ini", "meridale.ico" in any ASCII case, and names ending with
// ".meridpart".
bool walk_skips(std::string_view name);

// Why the walk passes over a name that it does not skip, with a line for the user: one of the
// kName... texts for names that are not valid UTF-8 or would not come back unchanged from the
// account (clean_name would change or refuse them, so they could never be kept in step); empty
// for a name that is listed.
std::string_view unlisted_reason(std::string_view name);

// The number of "/" in a relative path.
size_t depth(std::string_view rel);

// Stable sort by the depth of the relative path that `path_of(item)` gives (anything that
// converts to std::string_view): ascending, so a folder comes before anything inside it.
// Equal depths keep their order. For a path looked up by id, give "" for a missing id (depth 0).
template <class T, class PathOf>
void sort_shallowest_first(std::vector<T>& items, PathOf&& path_of);

// The same, descending: the contents of a folder come before the folder.
template <class T, class PathOf>
void sort_deepest_first(std::vector<T>& items, PathOf&& path_of);

// ---- implementation of the templates ----

namespace paths_detail {

// A counting sort on depth: stable and linear.
template <class T, class PathOf>
void sort_by_depth(std::vector<T>& items, PathOf& path_of, bool deepest_first) {
  std::vector<size_t> depths;
  depths.reserve(items.size());
  size_t deepest = 0;
  for (const T& item : items) {
    depths.push_back(depth(std::string_view(path_of(item))));
    deepest = std::max(deepest, depths.back());
  }
  std::vector<size_t> start(deepest + 2, 0);
  for (size_t d : depths) ++start[(deepest_first ? deepest - d : d) + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    order[start[deepest_first ? deepest - depths[i] : depths[i]]++] = i;
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace paths_detail

template <class T, class PathOf>
void sort_shallowest_first(std::vector<T>& items, PathOf&& path_of) {
  paths_detail::sort_by_depth(items, path_of, false);
}

template <class T, class PathOf>
void sort_deepest_first(std::vector<T>& items, PathOf&& path_of) {
  paths_detail::sort_by_depth(items, path_of, true);
}

}  // namespace cloud
