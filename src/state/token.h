// The device token file, "device.token" in the support folder: the only credential kept.
//
// A readable file whose content, trimmed of white space at both ends, is an acceptable token
// (64 visible ASCII characters) means signed in; anything else means signed out. The file is
// read afresh at every use and never cached. No lock guards it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloud {

// A token that reads back exactly as written (the reader trims white space) and travels safely
// in a header: 64 visible ASCII characters (0x21 to 0x7E). Sign-in refuses any other, and the
// reader takes a file holding any other as no token.
bool acceptable_token(std::string_view token);

// The accepted token, or nothing (no support folder, no file, unreadable, not UTF-8, or not an
// acceptable token after trimming). Never reports an error.
std::optional<std::string> read_token();

// Removes the token file; every failure is ignored.
void delete_token();

}  // namespace cloud
