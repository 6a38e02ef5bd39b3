/*
 * Compares the encoder's output with fixed texts for each padding length, then checks one long
 * input for size and line breaks.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

TEST(Base64, KnownTextsAndPadding) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // High bytes and the last two alphabet characters; a NUL inside the input is data.
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\x00\x00", 2), "AAA="},
      {std::string("\xFF", 1), "/w=="},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbs::base64(c.in), c.out) << c.out;
}

TEST(Base64, LongInputHasNoLineBreaks) {
  const std::string in(300, '\x7F');
  const std::string out = thumbs::base64(in);
  // 300 bytes make 100 groups of three, four characters each, with no padding.
  EXPECT_EQ(out.size(), 400u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // Three 0x7F bytes split into six-bit values 31, 55, 61, 63.
  EXPECT_EQ(out.substr(0, 4), "f39/");
}
