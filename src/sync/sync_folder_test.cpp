#include "sync/sync_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// The folder a look reached serves the next look and download in it, but never once this object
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

}  // namespace
}  // namespace cloud
