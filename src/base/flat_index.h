// A flat hash index from texts to small numbers, where the texts are held by the caller.
//
// The index keeps, for every entry, only the number and the text's hash, in one array with open
// addressing (linear probing, removal by shifting back, so no tombstones build up), at most four
// fifths full: 8 bytes a slot, so a probe run of a few slots stays within one or two cache
// lines. The caller holds the texts, typically in a vector indexed by the same numbers, and
// lends them to the lookups through `key_of(number)`: a lookup costs one hash of the text asked
// for, one probe run in one array and, for the entry whose hash matches, one comparison of texts.
// A number is at most once in the index and a text at most once; the caller keeps both rules
// (insert only what find did not find). Not thread-safe; copies are deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace flat {

inline constexpr uint32_t kNone = UINT32_MAX;

// The hash an index keeps of a text.
inline uint32_t hash_of(std::string_view text) {
  const size_t full = std::hash<std::string_view>{}(text);
  return static_cast<uint32_t>(full ^ (full >> 32));
}

class Index {
 public:
  Index() = default;

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Room for `count` entries without growing.
  void reserve(size_t count) {
    if (too_full(count)) rehash(count * 5 / 4 + 1);
  }
  // Empties the index, keeping its room.
  void clear() {
    slots_.assign(slots_.size(), Slot{});
    used_ = 0;
  }

  // The number of the entry whose text (key_of(number)) is `text`, or kNone.
  template <class KeyOf>
  uint32_t find(std::string_view text, const KeyOf& key_of) const {
    if (slots_.empty()) return kNone;
    const uint32_t hash = hash_of(text);
    for (size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.number == kNone) return kNone;
      if (slot.hash == hash && std::string_view(key_of(slot.number)) == text) return slot.number;
    }
  }

  // Adds `number` under `text`, which the index must not hold yet.
  void insert(std::string_view text, uint32_t number) {
    if (too_full(used_ + 1)) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    place(Slot{hash_of(text), number});
    ++used_;
  }

  // The number of the entry of `text`; when there is none, `number` is added under `text` and
  // answered. One hash of the text either way.
  template <class KeyOf>
  uint32_t find_or_insert(std::string_view text, uint32_t number, const KeyOf& key_of) {
    if (too_full(used_ + 1)) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const uint32_t hash = hash_of(text);
    size_t at = hash & mask();
    for (;; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.number == kNone) break;
      if (slot.hash == hash && std::string_view(key_of(slot.number)) == text) return slot.number;
    }
    slots_[at] = Slot{hash, number};
    ++used_;
    return number;
  }

  // Removes the entry of `text`, if any; answers its number or kNone.
  template <class KeyOf>
  uint32_t erase(std::string_view text, const KeyOf& key_of) {
    if (slots_.empty()) return kNone;
    const uint32_t hash = hash_of(text);
    size_t at = hash & mask();
    for (;; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.number == kNone) return kNone;
      if (slot.hash == hash && std::string_view(key_of(slot.number)) == text) break;
    }
    const uint32_t number = slots_[at].number;
    // Entries after the hole that could sit in it move back, so every probe run stays unbroken.
    for (size_t next = (at + 1) & mask();; next = (next + 1) & mask()) {
      const Slot& slot = slots_[next];
      if (slot.number == kNone) break;
      const size_t home = slot.hash & mask();
      if (((next - home) & mask()) >= ((next - at) & mask())) {
        slots_[at] = slot;
        at = next;
      }
    }
    slots_[at] = Slot{};
    --used_;
    return number;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t number = kNone;
  };

  size_t mask() const { return slots_.size() - 1; }
  bool too_full(size_t count) const { return count * 5 > slots_.size() * 4; }

  void place(Slot entry) {
    size_t at = entry.hash & mask();
    while (slots_[at].number != kNone) at = (at + 1) & mask();
    slots_[at] = entry;
  }

  void rehash(size_t least) {
    size_t capacity = 16;
    while (capacity < least) capacity *= 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const Slot& slot : old)
      if (slot.number != kNone) place(slot);
  }

  std::vector<Slot> slots_;  // a power of two long, at most four fifths full
  size_t used_ = 0;
};

}  // namespace flat
