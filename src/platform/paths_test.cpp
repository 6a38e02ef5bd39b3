/*
 * Checks the folder lookups by changing HOME and XDG_DATA_HOME between calls, which works because
 * each call reads them again.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_home.h"

TEST(Paths, HomeAndDataFolderFollowTheEnvironment) {
  testing_support::TempHome home;
  EXPECT_EQ(platform::home_dir(), home.path());
  EXPECT_EQ(platform::data_home(), home.path() / ".local" / "share");

  setenv("XDG_DATA_HOME", "/custom/data", 1);
  EXPECT_EQ(platform::data_home(), std::filesystem::path("/custom/data"));
  setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  EXPECT_EQ(platform::data_home(), home.path() / ".local" / "share");
}

TEST(Paths, EmptyHomeFallsBackToThePasswordDatabase) {
  testing_support::TempHome home;
  setenv("HOME", "", 1);
  // The entry differs between machines, so only its presence can be checked.
  auto fallback = platform::home_dir();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_FALSE(fallback->empty());
}

TEST(Paths, ExecutableAndErrorText) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  // Ties the test to its binary's name: renaming the build target breaks this line.
  EXPECT_EQ(exe->filename(), "paths_test");
  EXPECT_EQ(platform::errno_text(ENOENT), "No such file or directory");
}
