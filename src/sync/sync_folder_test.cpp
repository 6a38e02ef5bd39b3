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

}  // namespace
}  // namespace cloud
