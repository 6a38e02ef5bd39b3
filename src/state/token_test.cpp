/*
 * Puts different things at the token file's path in a temporary home and checks what read_token
 * makes of them. The functions under test take no path, so each test sets up its TempHome before
 * the first call. read_token goes to the disk at each call, which lets one test swap the content
 * or the kind of file between calls.
 */
#include "state/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::TempHome;

TEST(Token, OnlyA64CharacterVisibleAsciiTokenIsAccepted) {
  TempHome home;
  const std::string token(64, 'a');
  const fs::path file = home.support_dir() / "device.token";
  struct Case { std::string content; bool accepted; };
  const Case cases[] = {
      {token, true},
      {token + "\n", true},
      {"  " + token + " \r\n", true},
      {"\xC2\xA0" + token, true},  // Unicode white space is trimmed too
      {token.substr(1), false},
      {token + "b", false},
      {"", false},
      {" \n\t ", false},
      {std::string(63, 'a') + "\xFF", false},  // 64 bytes, not UTF-8
      // 64 bytes, but not the visible ASCII characters sign-in accepts
      {std::string(32, 'a') + " " + std::string(31, 'a'), false},
      {std::string(32, 'a') + "\t" + std::string(31, 'a'), false},
      {std::string(63, 'a') + "\x7F", false},
      {std::string(62, 'a') + "\xC3\xA9", false},  // valid UTF-8, not ASCII
      {"!" + std::string(62, 'a') + "~", true},       // both ends of the visible range
  };
  for (const auto& c : cases) {
    testing_support::write_file(file, c.content);
    auto got = cloud::read_token();
    EXPECT_EQ(got.has_value(), c.accepted) << c.content;
    if (got) {
      // Being accepted is not enough: the result must be the trimmed text. Two spaces, 64 letters
      // and " \r\n" make 69 bytes, of which 64 come back.
      EXPECT_EQ(*got, text::trim_unicode(c.content));
    }
  }
}

TEST(Token, APipeOrAFolderInPlaceOfTheFileIsNoToken) {
  TempHome home;
  const fs::path file = home.support_dir() / "device.token";
  fs::create_directories(home.support_dir());
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(cloud::read_token().has_value());  // returns at once, no writer needed
  // The pipe goes first, because create_directories fails where something other than a folder
  // holds the path.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_FALSE(cloud::read_token().has_value());
}

TEST(Token, MissingFileAndDeletion) {
  TempHome home;
  EXPECT_FALSE(cloud::read_token().has_value());
  cloud::delete_token();  // nothing to delete: no error, nothing happens

  testing_support::write_file(home.support_dir() / "device.token", std::string(64, 'z'));
  // Without this check the last expectation would also hold if no token had ever been read.
  ASSERT_TRUE(cloud::read_token().has_value());
  cloud::delete_token();
  EXPECT_FALSE(fs::exists(home.support_dir() / "device.token"));
  EXPECT_FALSE(cloud::read_token().has_value());
}
