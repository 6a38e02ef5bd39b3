/*
 * Checks that the path index stays a pair of inverse maps, first through a table of single changes
 * with known results, then through a long run of random ones. Both go through one helper, which
 * walks the index from ids to paths, looks each pair up again in both directions and returns the
 * pairs as an ordered map. The table compares that map with the expected paths, while the random
 * run relies on the helper's own expectations.
 */
#include "sync/path_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Paths = std::map<std::string, std::string>;  // id -> path, ordered for messages

// The index's content, after checking that its two directions are inverses.
Paths content(const cloud::PathIndex& index) {
  Paths out;
  index.for_each([&](const std::string& id, const std::string& path) {
    const std::string* back = index.id_at(path);
    EXPECT_TRUE(back && *back == id) << id << " -> " << path << " has no way back";
    const std::string* forth = index.path_of(id);
    EXPECT_TRUE(forth && *forth == path) << id << " -> " << path << " has no way forth";
    out.emplace(id, path);
  });
  // The walk goes over the texts by number, while size() counts the entries of the path lookup. An
  // entry left behind after its id lost the path would not show in the walk, only as a difference
  // here.
  EXPECT_EQ(index.size(), out.size()) << "a path without an id";
  return out;
}

TEST(PathIndex, ChangesKeepBothDirectionsInverse) {
  // "Workshop" begins with the letters of "Work" but does not lie under it, so it shows whether a
  // move respects the separator. It also serves as an occupied target.
  const cloud::PathMap start = {{"w", "Work"}, {"a", "Work/a.txt"}, {"s", "Work/sub"},
                                {"b", "Work/sub/b.txt"}, {"x", "Workshop"}, {"t", "top.txt"}};
  struct Case {
    const char* what;
    std::function<void(cloud::PathIndex&)> change;
    Paths expected;
  };
  const Case cases[] = {
      {"insert at a free path",
       [](auto& i) { i.insert("n", "new.txt"); },
       {{"w", "Work"}, {"a", "Work/a.txt"}, {"s", "Work/sub"}, {"b", "Work/sub/b.txt"},
        {"x", "Workshop"}, {"t", "top.txt"}, {"n", "new.txt"}}},
      {"insert moves an id: its old path goes free",
       [](auto& i) { i.insert("t", "Work/t.txt"); },
       {{"w", "Work"}, {"a", "Work/a.txt"}, {"s", "Work/sub"}, {"b", "Work/sub/b.txt"},
        {"x", "Workshop"}, {"t", "Work/t.txt"}}},
      {"insert at a taken path: the holder loses its path",
       [](auto& i) { i.insert("n", "top.txt"); },
       {{"w", "Work"}, {"a", "Work/a.txt"}, {"s", "Work/sub"}, {"b", "Work/sub/b.txt"},
        {"x", "Workshop"}, {"n", "top.txt"}}},
      {"move a folder: everything under it, not a name that only begins the same",
       [](auto& i) { i.move("Work", "Jobs"); },
       {{"w", "Jobs"}, {"a", "Jobs/a.txt"}, {"s", "Jobs/sub"}, {"b", "Jobs/sub/b.txt"},
        {"x", "Workshop"}, {"t", "top.txt"}}},
      {"move into a place held by one that does not move",
       [](auto& i) { i.move("Work/sub", "Workshop"); },
       {{"w", "Work"}, {"a", "Work/a.txt"}, {"s", "Workshop"}, {"b", "Workshop/b.txt"},
        {"t", "top.txt"}}},
      {"move a folder below itself",
       [](auto& i) { i.move("Work", "Work/sub/Work"); },
       {{"w", "Work/sub/Work"}, {"a", "Work/sub/Work/a.txt"}, {"s", "Work/sub/Work/sub"},
        {"b", "Work/sub/Work/sub/b.txt"}, {"x", "Workshop"}, {"t", "top.txt"}}},
      {"two swap places through a third",
       [](auto& i) {
         // The detour is needed: moving "Work" straight to "Workshop" would take the path from x,
         // which does not move itself, and leave nothing to swap back.
         i.move("Work", "tmp");
         i.move("Workshop", "Work");
         i.move("tmp", "Workshop");
       },
       {{"w", "Workshop"}, {"a", "Workshop/a.txt"}, {"s", "Workshop/sub"},
        {"b", "Workshop/sub/b.txt"}, {"x", "Work"}, {"t", "top.txt"}}},
      {"erase frees the path; erasing again changes nothing",
       [](auto& i) {
         i.erase("t");
         i.erase("t");
         // This id was never given to the index, so the lookup by id finds no number to erase.
         i.erase("never");
       },
       {{"w", "Work"}, {"a", "Work/a.txt"}, {"s", "Work/sub"}, {"b", "Work/sub/b.txt"},
        {"x", "Workshop"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh index, so no change carries over into the next.
    cloud::PathIndex index(start);
    c.change(index);
    EXPECT_EQ(content(index), c.expected);
  }
}

TEST(PathIndex, APathGivenTwiceKeepsOneOwner) {
  const cloud::PathIndex index(cloud::PathMap{{"a", "same"}, {"b", "same"}});
  // Which id wins depends on the order the map is walked in, so only the count and the path are
  // checked.
  const Paths got = content(index);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->second, "same");
}

// Any order of changes leaves the two directions inverse.
TEST(PathIndex, RandomChangesStayInverse) {
  // The fixed seed makes a failing step come up again when the same build is rerun.
  std::mt19937 random(11);
  const std::vector<std::string> ids = {"1", "2", "3", "4", "5"};
  // The paths nest on purpose, so random moves can go below themselves ("A" to "A/B"), back up
  // ("A/B" to "A") or onto places already held.
  const std::vector<std::string> paths = {"A", "A/x", "A/y", "B", "B/x", "A/B", "A/B/x"};
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  cloud::PathIndex index;
  for (int step = 0; step < 2000; ++step) {
    switch (random() % 3) {
      case 0: index.insert(pick(ids), pick(paths)); break;
      case 1: index.move(pick(paths), pick(paths)); break;
      default: index.erase(pick(ids)); break;
    }
    // The returned map is not needed; the call is made for the expectations inside it.
    content(index);
    if (testing::Test::HasFailure()) FAIL() << "after step " << step;
  }
}

}  // namespace
