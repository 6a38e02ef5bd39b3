#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/paths.h"
#include "sync/paths.h"
#include "sync/sync_folder.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using cloud::PathMap;
using cloud::RemoteNode;
using testing_support::TempHome;
using testing_support::write_file;

namespace {

RemoteNode node(std::string id, std::optional<std::string> parent, std::string name) {
  RemoteNode n;
  n.id = std::move(id);
  n.parent_id = std::move(parent);
  n.name = std::move(name);
  return n;
}

RemoteNode top(std::string id, std::string name) {
  return node(std::move(id), std::nullopt, std::move(name));
}

}  // namespace

// ---- names and the path of one node ----

TEST(CleanName, TrimsThenDeletesSlashesAndRefusesUnusableNames) {
  struct Case {
    std::string name;
    std::optional<std::string> clean;
  };
  const std::vector<Case> cases = {
      {"  report.pdf \t", "report.pdf"},
      {"\u00a0\u3000report.pdf\u2028", "report.pdf"},  // Unicode white space
      {"a/b\\c", "abc"},
      {"/ x", " x"},  // the trim comes first and is not repeated
      {"x \\", "x "},
      {"...", "..."},
      {"..", std::nullopt},
      {".", std::nullopt},
      {" / ", std::nullopt},
      {"", std::nullopt},
      {"a\tb", std::nullopt},  // control characters inside the name
      {"a\nb", std::nullopt},
      {"bell\x07", std::nullopt},
      {"del\x7f", std::nullopt},
      {std::string("nul\0x", 5), std::nullopt},
      {"csi\u009b2J", std::nullopt},  // C1 control characters, U+0080 to U+009F
      {"a\u0080b", std::nullopt},
      {"a\u009fb", std::nullopt},
      {"a\u0085b", std::nullopt},  // NEL: white space at an end, a control character inside
      {"\u0085ab", "ab"},
      {"a\u00a0b\u00a1", "a\u00a0b\u00a1"},  // the first characters after them are usable
      {"x\ufffd.txt", std::nullopt},  // stands for a character that could not be read
      {"x.meridpart", std::nullopt},
      {"x.meridpart ", std::nullopt},
      {"x.MERIDPART", "x.MERIDPART"},
      {"x.meridpart.txt", "x.meridpart.txt"},
      {"bad\xff", std::nullopt},
      {"caf\u00e9 \u2014 notes", "caf\u00e9 \u2014 notes"},
      {std::string(255, 'n'), std::string(255, 'n')},
      {std::string(256, 'n'), std::nullopt},  // longer than a file system takes
  };
  for (const Case& c : cases) EXPECT_EQ(cloud::clean_name(c.name), c.clean) << c.name;
}

TEST(BuildPaths, NodesWithoutAPathAndEverythingBelowThem) {
  // Each case: a node "x" (and its child "kid") that must get no path.
  struct Case {
    const char* what;
    std::vector<RemoteNode> nodes;
  };
  const std::vector<Case> cases = {
      {"name cleans to ..", {top("x", " .. ")}},
      {"name holds a line feed", {top("x", "a\nb")}},
      {"partial-download name", {top("x", "a.meridpart")}},
      {"empty parent id", {node("x", "", "a")}},
      {"missing parent", {node("x", "gone", "a")}},
      {"own parent", {node("x", "x", "a")}},
      {"two-node loop", {node("x", "y", "a"), node("y", "x", "b")}},
      {"three-node loop", {node("x", "y", "a"), node("y", "z", "b"), node("z", "x", "c")}},
      {"parent without a path", {top("p", ".."), node("x", "p", "a")}},
      {"id with a slash", {top("x/1", "a")}},
      {"id with NUL", {top(std::string("x\0y", 3), "a")}},
      {"id of a kept conflict copy", {top("hold:abc", "a")}},
      {"empty id", {top("", "a")}},
  };
  for (const Case& c : cases) {
    std::vector<RemoteNode> nodes = c.nodes;
    nodes.push_back(node("kid", nodes.back().id, "kid.txt"));
    nodes.push_back(top("other", "other.txt"));  // a failure never spills onto the next node
    const PathMap paths = cloud::build_paths(nodes);
    EXPECT_EQ(paths, (PathMap{{"other", "other.txt"}})) << c.what;
  }
}

TEST(BuildPaths, ChainsOfNames) {
  const PathMap paths = cloud::build_paths({
      node("3", "2", "a.jpg"),  // children may come before their parents
      node("2", "1", " 2024 "), top("1", "Photos"),
      node("4", "3", "inside-a-file"),  // the kind plays no part
  });
  EXPECT_EQ(paths, (PathMap{{"1", "Photos"},
                            {"2", "Photos/2024"},
                            {"3", "Photos/2024/a.jpg"},
                            {"4", "Photos/2024/a.jpg/inside-a-file"}}));
}

TEST(BuildPaths, LaterNodesOnATakenPathCarryTheirId) {
  EXPECT_EQ(cloud::build_paths(
                {top("1", "report.pdf"), top("2", " report.pdf"), top("3", "report.pdf ")}),
            (PathMap{{"1", "report.pdf"}, {"2", "report (2).pdf"}, {"3", "report (3).pdf"}}));

  // Contents lie in their own folder's place, noted or not, and carry no note of their own
  // unless they share a name inside it. Children may come before their parents.
  EXPECT_EQ(cloud::build_paths({node("6", "4", "z.jpg"), top("1", "Photos"), top("2", "Photos"),
                                node("3", "1", "x.jpg"), node("4", "2", "x.jpg"),
                                node("5", "2", "x.jpg"), node("7", "1", "x.jpg")}),
            (PathMap{{"1", "Photos"},
                     {"2", "Photos (2)"},
                     {"3", "Photos/x.jpg"},
                     {"4", "Photos (2)/x.jpg"},
                     {"5", "Photos (2)/x (5).jpg"},
                     {"6", "Photos (2)/x.jpg/z.jpg"},
                     {"7", "Photos/x (7).jpg"}}));
}

TEST(BuildPaths, ANotedPathThatIsTakenIsNotedAgain) {
  const PathMap paths = cloud::build_paths({
      top("1", "report.pdf"),
      top("9", "report (2).pdf"),  // already holds the form the note would give node 2
      top("2", "report.pdf"),
      top("8", "report (2) (2).pdf"),
  });
  EXPECT_EQ(paths, (PathMap{{"1", "report.pdf"},
                            {"9", "report (2).pdf"},
                            {"2", "report (2) (2).pdf"},
                            {"8", "report (2) (2) (8).pdf"}}));
}

TEST(BuildPaths, SeenPathsKeepTheirOwnersWhenTheTreeIsReordered) {
  const PathMap before = cloud::build_paths({top("1", "report.pdf"), top("2", "report.pdf")});
  ASSERT_EQ(before, (PathMap{{"1", "report.pdf"}, {"2", "report (2).pdf"}}));

  // Same tree, reversed: without the seen paths the two files would swap.
  EXPECT_EQ(cloud::build_paths({top("2", "report.pdf"), top("1", "report.pdf")}, before), before);

  // A newcomer named like node 2's noted path does not take it from node 2.
  EXPECT_EQ(
      cloud::build_paths(
          {top("3", "report (2).pdf"), top("2", "report.pdf"), top("1", "report.pdf")}, before),
      (PathMap{{"1", "report.pdf"}, {"2", "report (2).pdf"}, {"3", "report (2) (3).pdf"}}));

  // Once the other is gone, the noted node takes its plain path back.
  EXPECT_EQ(cloud::build_paths({top("2", "report.pdf")}, before),
            (PathMap{{"2", "report.pdf"}}));

  // A seen path that is neither the plain path nor a noted form of it claims nothing.
  EXPECT_EQ(
      cloud::build_paths({top("2", "report.pdf"), top("1", "report.pdf")}, {{"1", "old.pdf"}}),
      (PathMap{{"2", "report.pdf"}, {"1", "report (1).pdf"}}));
}

// Whoever else holds a name, its plain path always has an owner among the nodes of that name, so
// a local item there is never taken for a new one (which the account would refuse by name).
TEST(BuildPaths, APlainPathLeftByItsOwnerGoesToAnotherOfItsName) {
  const PathMap three = cloud::build_paths({top("1", "r.pdf"), top("2", "r.pdf"), top("3", "r.pdf")});
  ASSERT_EQ(three, (PathMap{{"1", "r.pdf"}, {"2", "r (2).pdf"}, {"3", "r (3).pdf"}}));
  struct Case {
    const char* what;
    std::vector<RemoteNode> nodes;
    PathMap seen;
    PathMap paths;
  };
  const std::vector<Case> cases = {
      {"the first of three gone: the next in tree order takes it back",
       {top("3", "r.pdf"), top("2", "r.pdf")},
       three,
       {{"3", "r.pdf"}, {"2", "r (2).pdf"}}},
      {"a newcomer takes it, and the noted ones stay where they are",
       {top("2", "r.pdf"), top("3", "r.pdf"), top("4", "r.pdf")},
       three,
       {{"2", "r (2).pdf"}, {"3", "r (3).pdf"}, {"4", "r.pdf"}}},
      {"one that moved here from elsewhere takes it like a newcomer",
       {top("2", "r.pdf"), top("4", "r.pdf")},
       {{"2", "r (2).pdf"}, {"4", "elsewhere.pdf"}},
       {{"2", "r (2).pdf"}, {"4", "r.pdf"}}},
      {"inside a folder too",
       {top("d", "D"), node("2", "d", "r.pdf"), node("3", "d", "r.pdf")},
       {{"d", "D"}, {"2", "D/r (2).pdf"}, {"3", "D/r (3).pdf"}},
       {{"d", "D"}, {"2", "D/r.pdf"}, {"3", "D/r (3).pdf"}}},
  };
  for (const Case& c : cases) {
    const PathMap paths = cloud::build_paths(c.nodes, c.seen);
    EXPECT_EQ(paths, c.paths) << c.what;
    EXPECT_EQ(cloud::build_paths(c.nodes, paths), paths) << c.what << ": the next pass";
  }
}

// A path where another item's file still lies (by its record) goes to nobody else until that file
// has left it, so a local file that has yet to move away, or cannot, is never taken for another
// item's.
TEST(BuildPaths, APathAnotherItemLiesAtWaitsUntilItHasLeft) {
  const RemoteNode b_from_a = top("a", "b"), c_from_b = top("b", "c");
  RemoteNode folder_e = top("f", "E");
  folder_e.kind = "folder";
  struct Case {
    const char* what;
    std::vector<RemoteNode> nodes;
    PathMap seen, recorded, paths;
  };
  const std::vector<Case> cases = {
      {"a chain of moves: a to b while b moves to c",
       {b_from_a, c_from_b},
       {{"a", "a"}, {"b", "b"}},
       {{"a", "a"}, {"b", "b"}},
       {{"a", "b (a)"}, {"b", "c"}}},
      {"a swap",
       {top("a", "b"), top("b", "a")},
       {{"a", "a"}, {"b", "b"}},
       {{"a", "a"}, {"b", "b"}},
       {{"a", "b (a)"}, {"b", "a (b)"}}},
      {"a new item named like one that moves away",
       {top("n", "b"), c_from_b},
       {{"b", "b"}},
       {{"b", "b"}},
       {{"n", "b (n)"}, {"b", "c"}}},
      {"a folder holds nothing: two folders of one name merge here",
       {top("n", "D"), folder_e},
       {{"f", "D"}},
       {},
       {{"n", "D"}, {"f", "E"}}},
      {"a file holds by its record, not by a last-seen path it has left",
       {top("3", "b"), top("4", "c")},
       {{"3", "c"}, {"4", "c (4)"}},
       {{"3", "b"}, {"4", "c (4)"}},
       {{"3", "b"}, {"4", "c"}}},
      {"a noted item waits while the owner's file is still at the plain path",
       {top("2", "r.pdf"), node("1", "d", "r.pdf"), top("d", "D")},
       {{"1", "D/r.pdf"}, {"2", "r (2).pdf"}, {"d", "D"}},
       {{"1", "r.pdf"}},
       {{"2", "r (2).pdf"}, {"1", "D/r.pdf"}, {"d", "D"}}},
      {"an item gone from the account holds nothing",
       {top("n", "b")},
       {{"b", "b"}},
       {{"b", "b"}},
       {{"n", "b"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cloud::build_paths(c.nodes, c.seen, cloud::kLongestLocalPath, nullptr, c.recorded),
              c.paths)
        << c.what;
  }
  // Once the other has left, the waiting one takes its plain path (a chain's next pass).
  const PathMap after = {{"a", "b (a)"}, {"b", "c"}};
  EXPECT_EQ(cloud::build_paths({b_from_a, c_from_b}, after, cloud::kLongestLocalPath, nullptr, after),
            (PathMap{{"a", "b"}, {"b", "c"}}));
}

// An item that stayed in its folder while the folder moved is still the one at its plain path,
// even when another item moved in under the same name.
TEST(BuildPaths, AnItemKeepsItsPlaceWhenItsFolderMoves) {
  // "c" moved from the top into E next to "s" (listed first), and E was renamed D.
  const std::vector<RemoteNode> moved = {node("c", "e", "a"), top("e", "D"), node("s", "e", "a")};
  const PathMap seen = {{"c", "c"}, {"e", "E"}, {"s", "E/a"}};
  EXPECT_EQ(cloud::build_paths(moved, seen),
            (PathMap{{"c", "D/a (c)"}, {"e", "D"}, {"s", "D/a"}}));
  // Noted forms are carried along too.
  EXPECT_EQ(cloud::build_paths({node("s", "e", "a"), top("e", "D"), node("x", "e", "a")},
                               {{"x", "E/a"}, {"e", "E"}, {"s", "E/a (s)"}}),
            (PathMap{{"x", "D/a"}, {"e", "D"}, {"s", "D/a (s)"}}));
  // Not where another item's file still lies: "y" left Old, whose local folder therefore stays,
  // and New, renamed Old, cannot be moved onto it.
  RemoteNode renamed = top("new", "Old");
  renamed.kind = "folder";
  const PathMap was = {{"y", "Old/a.txt"}, {"new", "New"}, {"z", "New/a.txt"}};
  EXPECT_EQ(cloud::build_paths({node("z", "new", "a.txt"), renamed, top("y", "a.txt")}, was,
                               cloud::kLongestLocalPath, nullptr, was),
            (PathMap{{"z", "Old/a (z).txt"}, {"new", "Old"}, {"y", "a.txt"}}));
}

// A folder that takes its plain path back takes its contents along.
TEST(BuildPaths, ContentsFollowTheirFolderBetweenPlainAndNoted) {
  const std::vector<RemoteNode> nodes = {top("1", "D"), top("2", "D"), node("3", "2", "a")};
  const PathMap noted = cloud::build_paths(nodes);
  ASSERT_EQ(noted, (PathMap{{"1", "D"}, {"2", "D (2)"}, {"3", "D (2)/a"}}));
  EXPECT_EQ(cloud::build_paths({nodes[1], nodes[2]}, noted), (PathMap{{"2", "D"}, {"3", "D/a"}}));
}

TEST(BuildPaths, ARepeatedIdIsOneNodeTheLaterOne) {
  EXPECT_EQ(cloud::build_paths({top("1", "a"), top("2", "b"), top("1", "c")}),
            (PathMap{{"1", "c"}, {"2", "b"}}));
  EXPECT_EQ(cloud::build_paths({top("1", "a"), top("1", "a")}), (PathMap{{"1", "a"}}));
}

TEST(BuildPaths, DeepChainsAndLongLoopsNeedNoRecursion) {
  constexpr size_t kCount = 100'000;
  std::vector<RemoteNode> chain;  // deepest first, so each lookup climbs the whole chain
  chain.reserve(kCount);
  for (size_t i = kCount; i-- > 1;)
    chain.push_back(node(std::to_string(i), std::to_string(i - 1), "d"));
  chain.push_back(top("0", "d"));
  const PathMap paths = cloud::build_paths(chain);
  // "d/d/.../d" at depth k is 2k+1 bytes; nothing longer than 4095 bytes gets a path.
  EXPECT_EQ(paths.size(), 2048u);
  EXPECT_EQ(paths.at("0"), "d");
  EXPECT_EQ(paths.at("2047").size(), 4095u);
  EXPECT_EQ(cloud::depth(paths.at("2047")), 2047u);
  EXPECT_FALSE(paths.contains("2048"));

  chain.back().parent_id = std::to_string(kCount - 1);  // close the chain into one loop
  EXPECT_TRUE(cloud::build_paths(chain).empty());
}

TEST(BuildPaths, PathsLongerThanTheLimitAreNamedAtTheFirstItemThatDoesNotFit) {
  // Limit 12: "abcd/efgh" (9) fits, "abcd/efgh/ijkl" (14) does not, and neither does anything
  // below it; only the first item of a chain beyond the limit is named.
  std::vector<std::string> too_long;
  const PathMap paths = cloud::build_paths(
      {top("1", "abcd"), node("2", "1", "efgh"), node("3", "2", "ijkl"), node("4", "3", "m"),
       top("5", "thirteen-long"), top("6", "twelve--long"), top("7", "twelve--long"),
       top("8", ".."), node("9", "8", "below-a-name-without-a-path")},
      {}, 12, &too_long);
  EXPECT_EQ(paths, (PathMap{{"1", "abcd"}, {"2", "abcd/efgh"}, {"6", "twelve--long"}}));
  // Node 7 would need its id as a note, which takes it beyond the limit.
  EXPECT_EQ(too_long, (std::vector<std::string>{"3", "5", "7"}));
}

TEST(LongestRel, LeavesRoomForTwoPartialSuffixesWithinTheSystemLimit) {
  EXPECT_EQ(cloud::longest_rel("/home/u/Meridale"), 4095u - 20 - 17);
  EXPECT_EQ(cloud::longest_rel("/home/u/Meridale/"), 4095u - 20 - 17);  // as join_rel counts
  EXPECT_EQ(cloud::longest_rel("/" + std::string(4080, 'x')), 0u);
}

// ---- ancestry, joining, parents, notes ----

TEST(DescendantOf, LooksAtMost64StepsUp) {
  std::vector<RemoteNode> chain;  // n0 below n1 below ... below n65
  for (int i = 0; i < 65; ++i)
    chain.push_back(node("n" + std::to_string(i), "n" + std::to_string(i + 1), "x"));
  chain.push_back(top("n65", "x"));

  EXPECT_TRUE(cloud::descendant_of(chain, "n0", "n1"));
  EXPECT_TRUE(cloud::descendant_of(chain, "n0", "n64"));
  EXPECT_FALSE(cloud::descendant_of(chain, "n0", "n65"));
  EXPECT_FALSE(cloud::descendant_of(chain, "n0", "n0"));
  EXPECT_FALSE(cloud::descendant_of(chain, "n1", "n0"));
  EXPECT_FALSE(cloud::descendant_of(chain, "missing", "n1"));
  EXPECT_FALSE(cloud::descendant_of({}, "n0", "n1"));

  const std::vector<RemoteNode> loop = {node("a", "b", "x"), node("b", "a", "y")};
  EXPECT_TRUE(cloud::descendant_of(loop, "a", "a"));  // on a loop, an item is its own ancestor
  EXPECT_FALSE(cloud::descendant_of(loop, "a", "c"));
}

TEST(JoinRel, NeverLeavesTheBase) {
  const fs::path base = "/home/u/Meridale";
  struct Case {
    std::string rel;
    fs::path joined;
  };
  const std::vector<Case> cases = {
      {"a//b/./../c", base / "a" / "b" / "c"},       {"/a", base / "a"},      {"a/", base / "a"},
      {"../../etc/passwd", base / "etc" / "passwd"}, {"a\\b", base / "a\\b"}, {"", base},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud::join_rel(base, c.rel), c.joined) << c.rel;
}

TEST(ParentPath, TextBeforeTheLastSlash) {
  EXPECT_EQ(cloud::parent_path("a/b/c"), "a/b");
  EXPECT_EQ(cloud::parent_path("a/b.txt"), "a");
  EXPECT_EQ(cloud::parent_path("top.txt"), std::nullopt);
}

TEST(RelNote, NotesTheLastComponentOnly) {
  EXPECT_EQ(cloud::rel_note("docs.old/readme", "7f3a"), "docs.old/readme (7f3a)");
  EXPECT_EQ(cloud::rel_note("a.b/c/report.pdf", "7f3a"), "a.b/c/report (7f3a).pdf");
  EXPECT_EQ(cloud::rel_note("report.pdf", "this computer"), "report (this computer).pdf");
}

TEST(RelOf, WholeComponentsInsideTheBase) {
  const fs::path base = "/home/u/Meridale";
  struct Case {
    fs::path local;
    std::string rel;
  };
  const std::vector<Case> cases = {
      {"/home/u/Meridale/a/b.txt", "a/b.txt"},
      {"/home/u/Meridale//a/./b.txt", "a/b.txt"},
      {"/home/u/Meridale/a b\\c", "a b\\c"},
      {"/home/u/Meridale", ""},
      {"/home/u/Meridale/", ""},
      {"/home/u/Meridale2/a.txt", ""},  // beside the base, sharing its first characters
      {"/home/u/Merid", ""},
      {"/home/u", ""},
      {"/elsewhere/a.txt", ""},
      {"/home/u/Meridale/../secret", ""},
      {"/home/u/Meridale/a/\xff/b.txt", ""},  // no item: the walk never lists such a name
  };
  for (const Case& c : cases) EXPECT_EQ(cloud::rel_of(base, c.local), c.rel) << c.local;
  EXPECT_EQ(cloud::rel_of("/home/u/Meridale/", "/home/u/Meridale/x"), "x");
}

// ---- the local walk ----

namespace {

struct Walk {
  Result<void> result;
  std::vector<std::string> folders, files;
};

Walk walk(const fs::path& folder, std::string_view prefix = "",
          std::vector<cloud::Unlisted>* unlisted = nullptr) {
  Walk w;
  w.result = cloud::walk_local(folder, prefix, w.folders, w.files, unlisted);
  return w;
}

std::set<std::string> as_set(const std::vector<std::string>& list) {
  return {list.begin(), list.end()};
}

}  // namespace

TEST(WalkLocal, PassesOverHiddenSystemPartialLinkedAndSpecialEntries) {
  TempHome home;
  const fs::path root = home.sync_dir();
  for (const std::string& name : std::vector<std::string>
       {".DS_Store", ".git/config", ".git/objects/ab", "desktop.ini", "meridale.ico",
        "Meridale.ICO", "MERIDALE.ico", "x.meridpart", "sub/x.meridpart",
        "desktop.ini.d/not-desktop.ini", "bad\xff.txt", "bad\xfe/inside.txt",
        "Thumbs.db/inside-a-skipped-folder.txt", "real/inside.txt", "thumbs.db", "Desktop.ini",
        "x.MERIDPART", "meridale.ico.txt", "sub/kept.txt",
        // Names the account would give back changed, so they could only go up again and again:
        "ends in space.txt ", " starts.txt", "back\\slash.txt", "tab\tname.txt"})
    write_file(root / name, "x");
  fs::create_directory_symlink(root / "real", root / "link-to-folder");
  fs::create_symlink(root / "thumbs.db", root / "link-to-file");
  fs::create_symlink(root / "nowhere", root / "dangling");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);

  const Walk w = walk(root);
  ASSERT_TRUE(w.result.has_value()) << w.result.error();
  EXPECT_EQ(as_set(w.folders), (std::set<std::string>{"desktop.ini.d", "real", "sub"}));
  EXPECT_EQ(
      as_set(w.files),
      (std::set<std::string>{"desktop.ini.d/not-desktop.ini", "real/inside.txt", "thumbs.db",
                             "Desktop.ini", "x.MERIDPART", "meridale.ico.txt", "sub/kept.txt"}));
  EXPECT_EQ(w.files.size(), 7u);  // nothing twice: the folder link was not followed
}

TEST(WalkLocal, NamesTheAccountCannotTakeAreReportedWithTheirReason) {
  TempHome home;
  const fs::path root = home.sync_dir();
  struct Case {
    std::string name;  // written as a file
    std::string rel;   // as reported; empty: passed over silently
    std::string_view why;
  };
  const std::vector<Case> cases = {
      {"back\\slash.txt", "back\\slash.txt", cloud::kNameHoldsBackslash},
      {"Sub\\Dir/inside.txt", "Sub\\Dir", cloud::kNameHoldsBackslash},  // not entered
      {"end.txt ", "end.txt ", cloud::kNameEndsInSpace},
      {"\u3000start.txt", "\u3000start.txt", cloud::kNameEndsInSpace},
      {"tab\tname.txt", "tab\tname.txt", cloud::kNameHoldsControl},
      {"csi\u009b.txt", "csi\u009b.txt", cloud::kNameHoldsControl},
      {"del\x7f.txt", "del\x7f.txt", cloud::kNameHoldsControl},
      {"odd\ufffd.txt", "odd\ufffd.txt", cloud::kNameHoldsReplacement},
      {"dir/bad\xff.txt", "dir/bad\ufffd.txt", cloud::kNameNotUtf8},
      {".hidden\\x", "", {}},
      {"x.meridpart", "", {}},
      {"Thumbs.db", "", {}},
      {"MERIDALE.ICO", "", {}},
      {"fine.txt", "", {}},
  };
  for (const Case& c : cases) write_file(root / c.name, "x");
  ASSERT_TRUE(fs::is_regular_file(root / "Sub\\Dir" / "inside.txt"));
  fs::create_symlink(root / "fine.txt", root / "link\\x");  // links stay silent, whatever
  ASSERT_EQ(mkfifo((root / "pipe\\x").c_str(), 0600), 0);  // their names

  std::vector<cloud::Unlisted> unlisted;
  const Walk w = walk(root, "", &unlisted);
  ASSERT_TRUE(w.result.has_value()) << w.result.error();
  EXPECT_EQ(as_set(w.files), (std::set<std::string>{"fine.txt"}));
  EXPECT_EQ(as_set(w.folders), (std::set<std::string>{"dir"}));
  std::set<std::pair<std::string, std::string>> expected, got;
  for (const Case& c : cases)
    if (!c.rel.empty()) expected.emplace(c.rel, c.why);
  for (const cloud::Unlisted& u : unlisted) got.emplace(u.rel, u.why);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(unlisted.size(), expected.size());
}

TEST(WalkLocal, APathTooLongToSyncIsReportedNotFollowed) {
  TempHome home;
  const fs::path root = home.sync_dir();
  fs::create_directories(root);
  // A chain of folders made one step at a time, as deep as a file system holds it: its full
  // path goes beyond what the system opens at once. The descriptors stay open for the removal.
  const std::string name(200, 'd');
  const size_t room = cloud::longest_rel(root);
  std::vector<int> dirs = {::open(root.c_str(), O_DIRECTORY | O_RDONLY)};
  std::string rel, first_beyond;
  std::vector<std::string> fitting;
  for (int level = 0; level < 25 && dirs.back() >= 0; ++level) {
    ASSERT_EQ(::mkdirat(dirs.back(), name.c_str(), 0700), 0) << level;
    dirs.push_back(::openat(dirs.back(), name.c_str(), O_DIRECTORY | O_RDONLY));
    rel += (rel.empty() ? "" : "/") + name;
    if (rel.size() <= room) fitting.push_back(rel);
    else if (first_beyond.empty()) first_beyond = rel;
  }
  ASSERT_GE(dirs.back(), 0);
  ::close(::openat(dirs.back(), "deep.txt", O_CREAT | O_WRONLY, 0600));

  std::vector<cloud::Unlisted> unlisted;
  const Walk w = walk(root, "", &unlisted);

  ::unlinkat(dirs.back(), "deep.txt", 0);
  for (size_t i = dirs.size() - 1; i > 0; --i) {
    ::close(dirs[i]);
    ::unlinkat(dirs[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  ::close(dirs.front());

  ASSERT_TRUE(w.result.has_value()) << w.result.error();
  EXPECT_EQ(w.folders, fitting);
  EXPECT_TRUE(w.files.empty());
  ASSERT_EQ(unlisted.size(), 1u);
  EXPECT_EQ(unlisted[0].rel, first_beyond);
  EXPECT_EQ(unlisted[0].why, cloud::kPathTooLong);
}

TEST(WalkLocal, AFolderComesBeforeItsContentsWhichComeAtItsPlace) {
  TempHome home;
  const fs::path root = home.sync_dir();
  for (const char* name : {"a/b/deep.txt", "a/b/deeper/z.txt", "a/one.txt", "a/two.txt",
                           "c/three.txt", "top.txt", "a/b/deep2.txt"})
    write_file(root / name, "x");
  const Walk w = walk(root, "pre");
  ASSERT_TRUE(w.result.has_value()) << w.result.error();
  EXPECT_EQ(as_set(w.folders),
            (std::set<std::string>{"pre/a", "pre/a/b", "pre/a/b/deeper", "pre/c"}));
  ASSERT_EQ(w.files.size(), 7u);

  const auto at = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) - list.begin();
  };
  EXPECT_LT(at(w.folders, "pre/a"), at(w.folders, "pre/a/b"));
  EXPECT_LT(at(w.folders, "pre/a/b"), at(w.folders, "pre/a/b/deeper"));
  // Everything below one folder is one unbroken run of each list.
  for (const std::string folder : {"pre/a/", "pre/a/b/", "pre/c/"}) {
    for (const auto* list : {&w.files, &w.folders}) {
      std::vector<long> places;
      for (size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].starts_with(folder)) places.push_back(static_cast<long>(i));
      if (places.empty()) continue;
      EXPECT_EQ(places.back() - places.front() + 1, static_cast<long>(places.size())) << folder;
    }
  }
}

TEST(WalkLocal, EmptyFolderAndFailures) {
  TempHome home;
  fs::create_directories(home.sync_dir());
  const Walk empty = walk(home.sync_dir());
  EXPECT_TRUE(empty.result.has_value());
  EXPECT_TRUE(empty.folders.empty() && empty.files.empty());

  const Walk missing = walk(home.path() / "nowhere");
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error(), platform::errno_text(ENOENT));

  write_file(home.path() / "plain.txt", "x");
  const Walk not_folder = walk(home.path() / "plain.txt");
  ASSERT_FALSE(not_folder.result.has_value());
  EXPECT_EQ(not_folder.result.error(), platform::errno_text(ENOTDIR));
}

TEST(WalkLocal, AnUnreadableSubfolderEndsTheWalk) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempHome home;
  write_file(home.sync_dir() / "locked/x.txt", "x");
  ASSERT_EQ(chmod((home.sync_dir() / "locked").c_str(), 0), 0);
  const Walk w = walk(home.sync_dir());
  chmod((home.sync_dir() / "locked").c_str(), 0700);
  ASSERT_FALSE(w.result.has_value());
  EXPECT_EQ(w.result.error(), platform::errno_text(EACCES));
  EXPECT_EQ(w.folders, std::vector<std::string>{"locked"});
}

// ---- depth orderings ----

TEST(DepthOrder, StableShallowestAndDeepestFirst) {
  EXPECT_EQ(cloud::depth(""), 0u);
  EXPECT_EQ(cloud::depth("Photos/2024/a.jpg"), 2u);

  std::vector<std::string> walked = {"a", "a/b", "c"};  // the walk's folder list
  cloud::sort_shallowest_first(walked,
                               [](const std::string& p) -> const std::string& { return p; });
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "c", "a/b"}));

  using Deletion = std::pair<std::string, std::string>;  // remote id, last-seen path
  std::vector<Deletion> deletions = {{"1", "c"}, {"2", "a/b/x"}, {"3", "a"}, {"4", "a/b"}};
  cloud::sort_deepest_first(deletions,
                            [](const Deletion& d) -> const std::string& { return d.second; });
  EXPECT_EQ(deletions,
            (std::vector<Deletion>{{"2", "a/b/x"}, {"4", "a/b"}, {"1", "c"}, {"3", "a"}}));

  // By id through a map; an id the map lacks counts as depth 0.
  const PathMap paths = {{"x", "f/g"}, {"y", "f"}, {"z", "h/i"}};
  std::vector<std::string> ids = {"x", "gone", "z", "y"};
  cloud::sort_shallowest_first(ids, [&](const std::string& id) -> std::string_view {
    const auto it = paths.find(id);
    return it == paths.end() ? std::string_view() : std::string_view(it->second);
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"gone", "y", "x", "z"}));
}
