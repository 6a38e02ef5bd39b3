#include "sync/path_index.h"

#include <utility>

#include "sync/saved_state.h"

namespace cloud {

PathIndex::PathIndex(PathMap id_paths) : by_id_(std::move(id_paths)) {
  by_path_.reserve(by_id_.size());
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    if (by_path_.emplace(it->second, it->first).second) {
      ++it;
    } else {
      it = by_id_.erase(it);
    }
  }
}

const std::string* PathIndex::path_of(const std::string& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

const std::string* PathIndex::id_at(const std::string& path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : &it->second;
}

void PathIndex::insert(const std::string& id, const std::string& path) {
  erase(id);
  if (auto holder = by_path_.find(path); holder != by_path_.end()) {
    by_id_.erase(holder->second);
    holder->second = id;
  } else {
    by_path_.emplace(path, id);
  }
  by_id_.insert_or_assign(id, path);
}

void PathIndex::move(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& [id, path] : by_id_) {
    if (at_or_under(path, from)) moves.emplace_back(id, to + path.substr(from.size()));
  }
  // Every moving item leaves its old place before any takes a new one, so no move takes the
  // place of another that has yet to leave.
  for (const auto& [id, path] : moves) erase(id);
  for (const auto& [id, path] : moves) insert(id, path);
}

void PathIndex::erase(const std::string& id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  by_path_.erase(it->second);
  by_id_.erase(it);
}

}  // namespace cloud
