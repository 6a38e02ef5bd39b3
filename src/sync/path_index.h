// Where the items of a pass lie in the sync folder: remote id -> relative path and relative path
// -> remote id, kept as inverses of each other by every change (no id has two paths, no path two
// ids). Built from the tree's paths, grown by every item the pass creates, moved with every move
// the pass settles. Runs on the pass's thread only.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/paths.h"

namespace cloud {

class PathIndex {
 public:
  PathIndex() = default;
  // From paths that no two ids share (build_paths gives such); a path met twice keeps its first.
  explicit PathIndex(PathMap id_paths);

  // The path of an id, or nothing.
  const std::string* path_of(const std::string& id) const;
  // The id at a path, or nothing.
  const std::string* id_at(const std::string& path) const;
  bool has_path(const std::string& path) const { return by_path_.contains(path); }
  size_t size() const { return by_id_.size(); }
  // Every id and its path; every path and its id.
  const std::unordered_map<std::string, std::string>& paths() const { return by_id_; }
  const std::unordered_map<std::string, std::string>& ids() const { return by_path_; }

  // Gives `id` the path `path`. Its old path goes free; an item that held `path` loses its path.
  void insert(const std::string& id, const std::string& path);
  // Moves every path at or under `from` to lie under `to`. An item at one of the new places that
  // does not move itself loses its path.
  void move(const std::string& from, const std::string& to);
  // The id and its path go; nothing when the id has none.
  void erase(const std::string& id);

 private:
  std::unordered_map<std::string, std::string> by_id_;
  std::unordered_map<std::string, std::string> by_path_;
};

}  // namespace cloud
