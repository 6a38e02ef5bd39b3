/*
 * Runs the file helpers against real files, symlinks, directories and FIFOs, all created inside a
 * temporary home that each test sets up first. Results are judged by whole values or exact error
 * text where the caller depends on them, and by mere failure where only the refusal matters.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

TEST(Files, IdentityChangesWithContentAndNeverFollowsLinks) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "f.txt";
  testing_support::write_file(file, "one");
  auto first = platform::identity_of(file);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->regular);
  EXPECT_EQ(first->size, 3u);
  EXPECT_EQ(platform::identity_of(file), first);

  // The new text is five bytes instead of three, so the two versions differ in size even when both
  // writes land within one timestamp tick.
  testing_support::write_file(file, "three");
  EXPECT_NE(platform::identity_of(file), first);

  fs::create_symlink(file, home.path() / "link");
  auto link = platform::identity_of(home.path() / "link");
  ASSERT_TRUE(link.has_value());
  // The target is a regular file, so a false here shows that the link itself was examined.
  EXPECT_FALSE(link->regular);

  EXPECT_TRUE(platform::is_missing(platform::identity_of(home.path() / "none").error()));
  // f.txt is not a directory, so this lookup fails with ENOTDIR instead of ENOENT; both must count
  // as missing.
  EXPECT_TRUE(platform::is_missing(platform::identity_of(file / "below").error()));
}

TEST(Files, SmallFilesAreReadOnlyWhenRegularAndSmallEnough) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "f.txt";
  testing_support::write_file(file, "content");
  // "content" is seven bytes long, so the limit is inclusive: 7 still reads it and 6 is the first
  // to refuse.
  EXPECT_EQ(platform::read_small_file(file, 7, false), "content");
  EXPECT_EQ(platform::read_small_file(file, 6, false).error(), "File too large");
  fs::create_symlink(file, home.path() / "link");
  EXPECT_FALSE(platform::read_small_file(home.path() / "link", 100, false).has_value());
  EXPECT_EQ(platform::read_small_file(home.path() / "link", 100, true), "content");
  // The last argument lets a link be followed but does not widen the accepted file types.
  EXPECT_EQ(platform::read_small_file(home.path(), 100, true).error(), "Not a regular file");
  ASSERT_EQ(mkfifo((home.path() / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(platform::read_small_file(home.path() / "pipe", 100, true).has_value());
}

TEST(Files, OpeningForReadingNeverBlocksOnAPipe) {
  testing_support::TempHome home;
  ASSERT_EQ(mkfifo((home.path() / "pipe").c_str(), 0600), 0);
  // The pipe has no writer, so a plain blocking open for reading would wait here forever;
  // returning at all is part of the check.
  auto pipe = platform::open_regular(home.path() / "pipe");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), "Not a regular file");
  EXPECT_EQ(platform::open_regular(home.path()).error(), "Is a directory");
  testing_support::write_file(home.path() / "f", "x");
  auto file = platform::open_regular(home.path() / "f");
  ASSERT_TRUE(file.has_value());
  char c = 0;
  EXPECT_EQ(read(*file, &c, 1), 1);
  close(*file);
}
