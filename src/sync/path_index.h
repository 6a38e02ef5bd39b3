// Where the items of a pass lie in the sync folder: remote id -> relative path and relative path
// -> remote id, kept as inverses of each other by every change (no id has two paths, no path two
// ids). Built from the tree's paths, grown by every item the pass creates, moved with every move
// the pass settles. Runs on the pass's thread only.
//
// Items go by their number in the pass's item table (item_table.h): each path is held once, in a
// vector indexed by number, and the way back is a flat index over those same texts. The empty
// text names no item: an id given it has no path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flat_index.h"
#include "sync/item_table.h"
#include "sync/paths.h"

namespace cloud {

class PathIndex {
 public:
  // Empty, over a table of its own.
  PathIndex();
  // From paths that no two ids share (build_paths gives such); a path met twice keeps its first.
  explicit PathIndex(const PathMap& id_paths);
  // Over the pass's table, from paths by item number (build_item_paths gives such: no path twice).
  PathIndex(Items items, std::vector<std::string> by_number);

  // The path of an id, or nothing.
  const std::string* path_of(std::string_view id) const { return path_of(items_->find(id)); }
  const std::string* path_of(ItemNumber number) const {
    return number < path_.size() && !path_[number].empty() ? &path_[number] : nullptr;
  }
  // The id at a path, or nothing.
  const std::string* id_at(std::string_view path) const {
    const ItemNumber number = number_at(path);
    return number == kNoItem ? nullptr : &items_->id(number);
  }
  ItemNumber number_at(std::string_view path) const {
    return by_path_.find(path, [&](ItemNumber n) -> const std::string& { return path_[n]; });
  }
  bool has_path(std::string_view path) const { return number_at(path) != kNoItem; }
  // How many ids have a path; how many paths lead back to an id (the same, by the invariant).
  size_t size() const { return by_path_.size(); }
  // Calls `f(id, path)` for every id that has a path, in number order.
  template <class F>
  void for_each(F&& f) const {
    for (ItemNumber n = 0; n < path_.size(); ++n)
      if (!path_[n].empty()) f(items_->id(n), path_[n]);
  }

  // Gives `id` the path `path`. Its old path goes free; an item that held `path` loses its path.
  void insert(std::string_view id, std::string path) { insert(items_->intern(id), std::move(path)); }
  void insert(ItemNumber number, std::string path);
  // Moves every path at or under `from` to lie under `to`. An item at one of the new places that
  // does not move itself loses its path.
  void move(const std::string& from, const std::string& to);
  // The id and its path go; nothing when the id has none.
  void erase(std::string_view id) { erase(items_->find(id)); }
  void erase(ItemNumber number);

 private:
  Items items_;
  std::vector<std::string> path_;  // by item number; empty for none
  flat::Index by_path_;            // path_[n] -> n for every n that has a path
};

}  // namespace cloud
