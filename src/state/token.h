// The device token file, "device.token" in the support folder: the only credential kept.
//
// A readable file whose content, trimmed of white space at both ends, is exactly 64 bytes of
// UTF-8 means signed in; anything else means signed out. The file is read afresh at every use
// and never cached. No lock guards it.
#pragma once

#include <optional>
#include <string>

namespace cloud {

// The accepted token, or nothing (no support folder, no file, unreadable, not UTF-8, or not 64
// bytes after trimming). Never reports an error.
std::optional<std::string> read_token();

// Removes the token file; every failure is ignored.
void delete_token();

}  // namespace cloud
