/*
 * After construction every change goes through insert and erase, and move is built from the two.
 * The index by_path_ finds its keys by reading texts back from path_, so an entry must leave the
 * index while its text still stands in path_, and a text must be in path_ before its number is
 * entered.
 */
#include "sync/path_index.h"

#include <utility>

#include "sync/saved_state.h"

namespace cloud {

PathIndex::PathIndex() : items_(std::make_shared<ItemTable>()) {}

PathIndex::PathIndex(const PathMap& id_paths) : PathIndex() {
  by_path_.reserve(id_paths.size());
  for (const auto& [id, path] : id_paths) {
    if (!has_path(path)) insert(id, path);
  }
}

PathIndex::PathIndex(Items items, std::vector<std::string> by_number)
    : items_(std::move(items)), path_(std::move(by_number)) {
  by_path_.reserve(path_.size());
  for (ItemNumber n = 0; n < path_.size(); ++n)
    if (!path_[n].empty()) by_path_.insert(path_[n], n);
}

void PathIndex::insert(ItemNumber number, std::string path) {
  if (number == kNoItem) return;
  erase(number);
  if (path.empty()) return;
  erase(number_at(path));
  // The number must come from items_, because the vector grows to the table's size and not to
  // number + 1.
  if (path_.size() <= number) path_.resize(items_->size());
  path_[number] = std::move(path);
  by_path_.insert(path_[number], number);
}

void PathIndex::move(const std::string& from, const std::string& to) {
  std::vector<std::pair<ItemNumber, std::string>> moves;
  for (ItemNumber n = 0; n < path_.size(); ++n) {
    // From "Work" to "Jobs", "Work/a.txt" keeps "/a.txt" and becomes "Jobs/a.txt"; "Work" itself
    // keeps nothing and becomes "Jobs".
    if (at_or_under(path_[n], from)) moves.emplace_back(n, to + path_[n].substr(from.size()));
  }
  // Every moving item leaves its old place before any takes a new one, so no move takes the
  // place of another that has yet to leave.
  for (const auto& [n, path] : moves) erase(n);
  for (auto& [n, path] : moves) insert(n, std::move(path));
}

void PathIndex::erase(ItemNumber number) {
  if (number >= path_.size() || path_[number].empty()) return;
  by_path_.erase(path_[number], [&](ItemNumber n) -> const std::string& { return path_[n]; });
  path_[number] = std::string();
}

}  // namespace cloud
