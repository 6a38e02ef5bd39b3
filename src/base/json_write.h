// Compact JSON writing: the pieces every written record is made of.
//
// Output has no white space between tokens. Texts are written as JSON strings: quotation mark
// and backslash escaped with a backslash; backspace, tab, line feed, form feed and carriage
// return as \b \t \n \f \r; every other character below U+0020 as \u00XX; all else as UTF-8,
// unescaped. Ill-formed UTF-8 in a text is written as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json {

void write_string(std::string& out, std::string_view text);
void write_int(std::string& out, int64_t value);
void write_uint(std::string& out, uint64_t value);
void write_bool(std::string& out, bool value);
// A text, or null when absent.
void write_optional(std::string& out, const std::optional<std::string>& text);
// Writes `"key":` (the key as a JSON string followed by a colon).
void write_key(std::string& out, std::string_view key);

}  // namespace json
