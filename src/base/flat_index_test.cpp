#include "base/flat_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Random inserts (both ways) and removals, many of them in long probe runs (the table grows from empty and
// is kept nearly full), agree at every step with an ordinary map: every text present is found
// with its number, every text removed is not, and the size matches.
TEST(FlatIndex, AgreesWithAMapThroughRandomInsertsAndRemovals) {
  std::mt19937 random(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("t" + std::to_string(i * 7919 % 1000));
  const auto key_of = [&](uint32_t n) -> const std::string& { return texts[n]; };
  flat::Index index;
  std::map<std::string, uint32_t> expected;
  for (int step = 0; step < 20000; ++step) {
    const auto n = static_cast<uint32_t>(random() % texts.size());
    const std::string& text = texts[n];
    if (random() % 3 != 0) {
      const auto [it, fresh] = expected.emplace(text, n);
      if (step % 2 == 0) {
        ASSERT_EQ(index.find_or_insert(text, n, key_of), it->second) << "step " << step;
      } else if (index.find(text, key_of) == flat::kNone) {
        index.insert(text, n);
      }
    } else {
      const uint32_t erased = index.erase(text, key_of);
      const auto it = expected.find(text);
      ASSERT_EQ(erased, it == expected.end() ? flat::kNone : it->second) << "step " << step;
      if (it != expected.end()) expected.erase(it);
    }
    ASSERT_EQ(index.size(), expected.size()) << "step " << step;
    if (step % 97 != 0) continue;
    for (uint32_t i = 0; i < texts.size(); ++i) {
      const auto it = expected.find(texts[i]);
      ASSERT_EQ(index.find(texts[i], key_of), it == expected.end() ? flat::kNone : it->second)
          << texts[i] << " at step " << step;
    }
  }
  index.clear();
  EXPECT_EQ(index.find(texts[0], key_of), flat::kNone);
  EXPECT_EQ(index.size(), 0u);
}

}  // namespace
