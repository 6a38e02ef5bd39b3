// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), used for the data addresses
// of thumbnails ("data:image/png;base64,...").
#pragma once

#include <string>
#include <string_view>

namespace thumbs {

// The Base64 text of any byte string; the empty input gives the empty text. Never fails.
std::string base64(std::string_view bytes);

}  // namespace thumbs
