/*
 * Checks validity and repair over one shared table, then trimming and lower-casing on single
 * strings, ill-formed ones included.
 */
#include "base/text.h"

#include <gtest/gtest.h>

TEST(Text, Utf8ValidityAndLossyReplacement) {
  struct Case { std::string in; bool valid; std::string lossy; };
  // The number of replacements matters: ED A0 80 gives three, since A0 may not follow ED and each
  // byte then fails alone, while the cut-off E2 82 is one ill-formed piece.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"x\xE2\x82", false, "x\xEF\xBF\xBD"},                     // truncated: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(text::lossy_utf8(c.in), c.lossy) << c.in;
  }
}

TEST(Text, Trimming) {
  EXPECT_EQ(text::trim_ascii(" \t a b \r\n"), "a b");
  EXPECT_EQ(text::trim_ascii(" \t\n"), "");
  // U+00A0 and U+3000 are white space; U+00E9 is not.
  EXPECT_EQ(text::trim_unicode("\xC2\xA0 token\n\xE3\x80\x80"), "token");
  EXPECT_EQ(text::trim_unicode("\xC3\xA9"), "\xC3\xA9");
  // Ill-formed bytes are never white space and are never read past.
  EXPECT_EQ(text::trim_unicode("\xE3\x80"), "\xE3\x80");
  // The space is not at the end: the stray 80 after it belongs to no character and stops the
  // trimming.
  EXPECT_EQ(text::trim_unicode("a \x80"), "a \x80");
  EXPECT_EQ(text::trim_unicode(" \xFF "), "\xFF");
  EXPECT_EQ(text::ascii_lower("Ann@Example.COM"), "ann@example.com");
}
