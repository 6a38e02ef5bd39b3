/*
 * Checks the exact bytes appended for texts that need escaping or repair, and for integers at the
 * ends of their ranges.
 */
#include "base/json_write.h"

#include <gtest/gtest.h>

TEST(JsonWrite, StringsAreEscapedAndAlwaysValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\b\t\n\f\r\x01\x1f\x7f", 8), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFFname", "\"bad\xEF\xBF\xBDname\""},  // a Linux file name that is not UTF-8
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    json::write_string(out, text);
    EXPECT_EQ(out, json);
  }
  std::string numbers;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  json::write_int(numbers, -9223372036854775807 - 1);
  numbers += ',';
  json::write_uint(numbers, 18446744073709551615u);
  EXPECT_EQ(numbers, "-9223372036854775808,18446744073709551615");
}
