// What a walk of the sync folder found, by relative path: one flat table for a pass. Every
// relative path is kept once, in one text arena, and found through a flat hash index over it;
// removed entries leave their bytes in the arena until clear(). Runs on its owner's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flat_index.h"

namespace cloud {

template <class Item>
class WalkTable {
 public:
  void clear() {
    text_.clear();
    entries_.clear();
    index_.clear();
  }
  void reserve(size_t count) {
    entries_.reserve(count);
    index_.reserve(count);
  }

  // The item at `rel`, or null.
  const Item* find(std::string_view rel) const {
    const uint32_t n = index_.find(rel, key_of());
    return n == flat::kNone ? nullptr : &entries_[n].item;
  }
  // Sets the item at `rel`, or adds it when `replace` is false and one is there already.
  void put(std::string_view rel, const Item& item, bool replace = true) {
    if (const uint32_t n = index_.find(rel, key_of()); n != flat::kNone) {
      if (replace) entries_[n].item = item;
      return;
    }
    add(rel, item);
  }
  // Adds the item at `rel`, where the table holds nothing yet (as in a walk, which lists each
  // path once).
  void add(std::string_view rel, const Item& item) {
    const auto n = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(rel.size()), item});
    text_.append(rel);
    index_.insert(rel, n);
  }
  void erase(std::string_view rel) { index_.erase(rel, key_of()); }
  // Removes every entry whose path `drop(path)` answers true for.
  template <class Drop>
  void erase_if(Drop&& drop) {
    for (uint32_t n = 0; n < entries_.size(); ++n) {
      const std::string_view rel = text(n);
      if (drop(rel)) index_.erase(rel, key_of());
    }
  }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
    Item item;
  };
  std::string_view text(uint32_t n) const {
    return std::string_view(text_).substr(entries_[n].offset, entries_[n].length);
  }
  auto key_of() const {
    return [this](uint32_t n) { return text(n); };
  }

  std::string text_;  // every path put, one after another
  std::vector<Entry> entries_;
  flat::Index index_;
};

}  // namespace cloud
