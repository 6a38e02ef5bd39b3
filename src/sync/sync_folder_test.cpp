#include "sync/sync_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cloud {
namespace {

namespace fs = std::filesystem;

// Making a folder tells its callers apart by kind: a link on the way (nothing is made behind
// it) and anything but a folder on the way, each with its error line's text.
TEST(SyncFolderMake, FailuresCarryTheirKind) {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("sync-folder-make-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "outside");
  fs::create_directories(root / "tree");
  std::ofstream(root / "tree" / "plain") << "x";
  fs::create_symlink(root / "outside", root / "tree" / "link");

  struct Case {
    std::string rel;
    bool ok;
    FailureKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"a/b/c", true, FailureKind::other, ""},
      {"plain/below", false, FailureKind::not_a_folder, "Not a directory"},
      {"link/below", false, FailureKind::behind_link, kBehindLink},
  };
  SyncFolder folder(root / "tree");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto made = folder.make_folder(c.rel);
    ASSERT_EQ(made.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(fs::is_directory(root / "tree" / c.rel));
      continue;
    }
    EXPECT_EQ(made.error().kind, c.kind);
    EXPECT_EQ(made.error().text, c.text);
  }
  EXPECT_TRUE(fs::is_empty(root / "outside"));
  fs::remove_all(root);
}

// The folder a look reached serves the next look in it, but never once this object
// moved or removed it: a look then reaches the path again. A placed download answers the
// identity of what now lies at its path.
TEST(SyncFolderKept, MovedFoldersAreReachedAgain) {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("sync-folder-kept-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a");
  std::ofstream(root / "a" / "x") << "x";
  SyncFolder folder(root);

  ASSERT_EQ(folder.look_now("a/x")->kind, LocalKind::file);
  ASSERT_EQ(folder.move_folder("a", "b"), true);
  EXPECT_EQ(folder.look_now("a/x")->kind, LocalKind::missing);
  EXPECT_EQ(folder.look_now("b/x")->kind, LocalKind::file);
  fs::remove(root / "b" / "x");
  ASSERT_EQ(folder.remove_folder("b"), true);
  fs::create_directories(root / "b");
  std::ofstream(root / "b" / "y") << "y";
  EXPECT_EQ(folder.look_now("b/y")->kind, LocalKind::file);

  const auto got = folder.fetch_partial("b/z", [](const PartialFile& part) -> Result<std::string> {
    auto fd = part.create();
    if (!fd) return fail(fd.error());
    EXPECT_EQ(::write(*fd, "zz", 2), 2);
    ::close(*fd);
    return std::string("digest");
  });
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto placed = folder.place_partial("b/z", kAbsentTarget);
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(*placed, *platform::identity_of(root / "b" / "z"));
  EXPECT_EQ(placed->size, 2u);
  fs::remove_all(root);
}

// A folder the user moves out of the sync folder after the walk and a look in it (say, while the
// file before was downloading) gets no partial file of a later download: the download goes to
// what lies at the path now, or fails at the link there, and the moved folder keeps only its
// own files.
TEST(SyncFolderKept, FolderMovedOutGetsNothing) {
  const fs::path base =
      fs::path(::testing::TempDir()) / ("sync-folder-moved-out-" + std::to_string(getpid()));
  const fs::path root = base / "tree", moved = base / "moved";
  const auto write_y = [](const PartialFile& part) -> Result<std::string> {
    auto fd = part.create();
    if (!fd) return fail(fd.error());
    EXPECT_EQ(::write(*fd, "yy", 2), 2);
    ::close(*fd);
    return std::string("digest");
  };
  struct Case {
    std::string what;
    bool link;  // the folder's place now holds a link to it; otherwise a new empty folder
  };
  for (const Case& c : {Case{"link in its place", true}, Case{"new folder in its place", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    fs::create_directories(root / "a");
    std::ofstream(root / "a" / "x") << "x";
    SyncFolder folder(root);
    std::vector<std::string> folders, files;
    ASSERT_TRUE(folder.walk("", folders, files).has_value());
    ASSERT_EQ(folder.look_now("a/x")->kind, LocalKind::file);

    fs::rename(root / "a", moved);
    if (c.link)
      fs::create_directory_symlink(moved, root / "a");
    else
      fs::create_directories(root / "a");

    const auto got = folder.fetch_partial("a/y", write_y);
    if (c.link) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), kBehindLink);
      folder.drop_partial("a/y");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      const auto placed = folder.place_partial("a/y", kAbsentTarget);
      ASSERT_TRUE(placed.has_value()) << placed.error();
      EXPECT_EQ(placed->size, 2u);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(moved))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"x"});
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace cloud
