/*
 * Checks the JSON reader through its public calls, mostly with tables that pair a text with its
 * expected result. Most tables run each text through a fresh reader and join the read to finish()
 * with &&, because a read stops at the end of its value and only finish() notices what is left
 * over. An empty optional in a table stands for a refused text. The remaining cases walk
 * containers by hand, nest them very deeply, count elements ahead of reading and compare whole
 * error messages.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Reads one whole text as a string value; nothing on failure. The reader's own buffer
// (read_string_view) must read it the same.
std::optional<std::string> string_of(std::string_view text) {
  // Separate readers are needed, since the first one has consumed its text by the time the second
  // way of reading is tried.
  json::Reader r(text);
  std::string out;
  const bool read = r.read_string(out) && r.finish();
  json::Reader v(text);
  std::string_view view;
  const bool viewed = v.read_string_view(view) && v.finish();
  EXPECT_EQ(viewed, read) << text;
  if (read && viewed) {
    EXPECT_EQ(view, out) << text;
  }
  if (!read) return std::nullopt;
  return out;
}

// True only if the text is exactly one well-formed value with nothing but white space around it.
bool skips(std::string_view text) {
  json::Reader r(text);
  return r.skip_value() && r.finish();
}

TEST(JsonRead, StringsResolveEscapesAndStayValidUtf8) {
  // The text is a std::string, not a C string, so that the case with a raw zero byte keeps its
  // full length of 6.
  struct Case { std::string text; std::optional<std::string> value; };
  // In the raw literals the backslashes reach the reader unchanged; the ordinary literals put the
  // actual bytes, such as a tab or 0xFF, into the text.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u0041\u00e9\u20AC")", "aA\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // An escaped surrogate without its partner stands for U+FFFD; what follows still reads.
      {R"("\uD800")", "\xEF\xBF\xBD"},
      {R"("a\udc00b")", "a\xEF\xBF\xBD" "b"},
      {R"("\uD800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\uD800x")", "\xEF\xBF\xBD" "x"},
      {R"("\uD800\n")", "\xEF\xBF\xBD\n"},
      {R"("\uDC00\uD800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\uD800\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\uD800\u12G4")", std::nullopt},   // the next escape is still checked
      {R"("\u12G4")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\x")", std::nullopt},
      {R"("\')", std::nullopt},
      {"\"tab\there\"", std::nullopt},        // raw control characters are not allowed
      {std::string("\"nul\0\"", 6), std::nullopt},
      {"\"\xFF\"", std::nullopt},
      {"\"\xC0\xAF\"", std::nullopt},         // overlong
      {"\"\xED\xA0\x80\"", std::nullopt},     // surrogate encoded in UTF-8
      {"\"\xE2\x82\"", std::nullopt},         // sequence cut by the closing quote
      {R"("open)", std::nullopt},
      {R"("ends in \)", std::nullopt},
      {"'single'", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(string_of(c.text), c.value) << c.text;
}

TEST(JsonRead, IntegersOnlyFromIntegerTokensWithinRange) {
  // Each text is read both ways, so a row shows where the two ranges part: 9223372036854775808 is
  // one above INT64_MAX and fits only the unsigned read, while -1 fits only the signed one.
  struct Case { std::string text; std::optional<uint64_t> u64; std::optional<int64_t> i64; };
  const Case cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},  // minus zero is zero, for unsigned fields too
      {"42", 42, 42},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", 9223372036854775808u, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1},
      {"1.0", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1E+0", std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"1.", std::nullopt, std::nullopt},
      {".5", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    json::Reader u(c.text);
    uint64_t uv = 0;
    // For "0x10" the read itself succeeds with 0, and finish() refuses the remaining "x10".
    const bool u_ok = u.read_unsigned(UINT64_MAX, uv) && u.finish();
    EXPECT_EQ(u_ok ? std::optional(uv) : std::nullopt, c.u64) << c.text << ": " << u.error();
    json::Reader s(c.text);
    int64_t sv = 0;
    const bool s_ok = s.read_signed(sv) && s.finish();
    EXPECT_EQ(s_ok ? std::optional(sv) : std::nullopt, c.i64) << c.text << ": " << s.error();
  }
  // One above UINT32_MAX: it converts to 64 bits without trouble, so this failure comes from the
  // caller's limit and not from overflow.
  json::Reader narrow("4294967296");
  uint64_t v = 0;
  EXPECT_FALSE(narrow.read_unsigned(UINT32_MAX, v));
  EXPECT_EQ(narrow.error(), "number out of range at line 1, column 1");
}

TEST(JsonRead, LiteralsAndWhiteSpace) {
  bool b = false;
  json::Reader t(" \t\r\n true \n");
  EXPECT_TRUE(t.read_bool(b) && t.finish());
  EXPECT_TRUE(b);
  // These fail at different stages: "True" starts no value, "tru" breaks off inside the word,
  // "truex" is caught by finish(), and the last three are values of another kind.
  for (const char* bad : {"True", "tru", "truex", "1", "\"true\"", "null"}) {
    json::Reader r(bad);
    EXPECT_FALSE(r.read_bool(b) && r.finish()) << bad;
  }
  EXPECT_TRUE(json::Reader("null").read_null());
  EXPECT_FALSE(json::Reader("nul").read_null());
  // Only space, tab, line feed and carriage return count as white space.
  for (const char* bad : {"\ftrue", "true\v", "\xC2\xA0true", "\xEF\xBB\xBFtrue", ""}) {
    // "true\v" reads as a boolean and fails in finish(); the others fail before any value is
    // taken.
    json::Reader r(bad);
    EXPECT_FALSE(r.read_bool(b) && r.finish()) << bad;
  }
}

TEST(JsonRead, WalksContainersInOrder) {
  json::Reader r(R"({"a":[1,2],"b\u0031":{},"c":[]})");
  std::string_view key;
  std::string seen;
  ASSERT_TRUE(r.begin_object());
  // The loop also ends on a failure, which is why failed() is checked after it.
  while (r.next_key(key)) {
    seen += std::string(key) + ":";
    if (key == "a") {
      ASSERT_TRUE(r.begin_array());
      uint64_t n;
      while (r.next_element()) {
        ASSERT_TRUE(r.read_unsigned(UINT64_MAX, n));
        seen += std::to_string(n);
      }
    } else {
      // Takes the empty object and the empty array; without this the next next_key() would find
      // the value where it wants a comma.
      ASSERT_TRUE(r.skip_value());
    }
    seen += ";";
  }
  ASSERT_FALSE(r.failed()) << r.error();
  EXPECT_TRUE(r.finish());
  // Shows the order of the entries, and that the escape in the second key was resolved to "b1".
  EXPECT_EQ(seen, "a:12;b1:;c:;");
}

TEST(JsonRead, SkipsAnyWellFormedValueAndNothingElse) {
  // Skipping checks the grammar and not the range or meaning, so 1e999, a repeated key and a lone
  // surrogate escape all pass.
  const char* good[] = {
      R"({"a":[1,-2.5e-3,true,false,null,"x",{"b":{"c":[[],{}]}}],"a":0})",
      "[ ]", "{ }", " 1e999 ", R"("\uD83D\uDE00")", "[[[[]]],[{}]]", R"(["\uDC00"])",
  };
  for (const char* text : good) EXPECT_TRUE(skips(text)) << text;
  // In "[1]]" and "[] []" the first value is well formed, so it is finish() that refuses them; the
  // others already fail in skip_value().
  const char* bad[] = {
      "[1,]", "[,1]", "[1 2]", R"({"a"})", R"({"a":1,})", R"({"a" 1})", R"({,})", R"({1:2})",
      "{'a':1}", "[tru]", "[nulll]", "[01]", "[1.]", R"(["\uDC0"])", "[", "{", "[}", "{]",
      "[1]]", "[] []", "",
  };
  for (const char* text : bad) EXPECT_FALSE(skips(text)) << text;
}

TEST(JsonRead, DeepNestingCostsNoCallDepth) {
  // The reader's stack holds one byte for each open container, so the first text needs 200000
  // bytes and the mixed one, with an object and an array per level, 400000.
  constexpr size_t kDepth = 200000;
  std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_TRUE(skips(deep));
  std::string mixed;
  for (size_t i = 0; i < kDepth; ++i) mixed += R"({"k":[)";
  for (size_t i = 0; i < kDepth; ++i) mixed += "]}";
  EXPECT_TRUE(skips(mixed));
  // Dropping the first bracket leaves one closing bracket too many, which finish() finds; the next
  // line has the opposite case, where nothing is ever closed.
  EXPECT_FALSE(skips(deep.substr(1)));
  EXPECT_FALSE(skips(std::string(kDepth, '[')));
}

TEST(JsonRead, CountsTheElementsOfTheNextArrayWithoutTakingIt) {
  struct Case { std::string text; size_t count; };
  // The count is the commas at the array's own level plus one: the second row has three such
  // commas, giving 4, and those in [2, 3] and [4, 5] are left out.
  const Case cases[] = {
      {"[]", 0},
      {" [1, [2, 3], {\"a\": [4, 5]}, \"x\"] ", 4},
      {R"(["]", "[", "\"],", {"}": "{"}])", 4},  // brackets inside strings count for nothing
      {"[1, 2] [3]", 2},                          // only the next value is counted
      {R"(["\\", "\"]", "\\\"", "a\\\\"])", 4},  // escaped quotes and backslashes
      {"{}", 0},                                  // no array
      {"[1, 2,]", 3},     // not well-formed: its structure's count, the caller's read fails
      {"[1, \"\xC3\x28\"]", 2},
      {"[1, }", 0},
      {"[1, 2", 0},
      {"[1, \"2]", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    EXPECT_EQ(r.count_elements(), c.count) << c.text;
    EXPECT_FALSE(r.failed()) << c.text;  // a failure is the caller's read to find and report
    EXPECT_EQ(r.count_elements(), c.count) << c.text;  // and the reader has not moved
  }
  // Counting inside a container: the reader goes on from where it stood.
  json::Reader r(R"({"a": [true, false, null], "b": 7})");
  std::string_view key;
  ASSERT_TRUE(r.begin_object() && r.next_key(key));
  // next_key() has taken the colon, so the array comes next, after a space that the count passes
  // over.
  EXPECT_EQ(r.count_elements(), 3u);
  EXPECT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "b");
  // The next value is the number 7, not an array.
  EXPECT_EQ(r.count_elements(), 0u);
  uint64_t b = 0;
  EXPECT_TRUE(r.read_unsigned(UINT64_MAX, b));
  EXPECT_EQ(b, 7u);
  EXPECT_FALSE(r.next_key(key));
  // finish() fails on a reader that has failed, so this also proves that the false above meant the
  // closing brace.
  EXPECT_TRUE(r.finish());
}

TEST(JsonRead, ErrorsNameWhatAndWhere) {
  struct Case { std::string text; std::string error; };
  // Positions count bytes from 1. In the fourth row the string takes columns 1 to 3 and the spaces
  // 4 and 5, so the stray text is at column 6.
  const Case cases[] = {
      {"", "unexpected end of input at line 1, column 1"},
      {"\xEF\xBB\xBF\"x\"", "unexpected byte 0xEF at line 1, column 1"},
      {"{\n  \"a\": 1,\n  x", "expected a key string at line 3, column 3"},
      {"\"a\"  true", "unexpected text after the value at line 1, column 6"},
      {"[1,\n\"\\q\"]", "invalid escape in a string at line 2, column 2"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    EXPECT_FALSE(r.skip_value() && r.finish());
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  json::Reader r("\n  null");
  std::string s;
  EXPECT_FALSE(r.read_string(s));
  EXPECT_EQ(r.error(), "expected a string, found null at line 2, column 3");
  // The first failure stays; later calls change nothing.
  EXPECT_FALSE(r.read_null());
  // The next value is a null that read_null() would otherwise accept, so its refusal comes from
  // the earlier failure alone.
  EXPECT_EQ(r.error(), "expected a string, found null at line 2, column 3");
}

}  // namespace
