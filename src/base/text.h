// Small text helpers shared by every layer: UTF-8 checks, lossy conversion and trimming.
#pragma once

#include <string>
#include <string_view>

namespace text {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab)
// from both ends.
std::string_view trim_ascii(std::string_view s);

// Removes Unicode white space (White_Space property, line breaks included) from both ends of a
// UTF-8 text; ill-formed bytes are never white space.
std::string_view trim_unicode(std::string_view s);

// ASCII lower-casing; other bytes are kept as they are.
std::string ascii_lower(std::string_view s);

}  // namespace text
