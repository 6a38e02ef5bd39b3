// Reading small files of our own (tokens, stored sources) without surprises: never blocking on a
// pipe or device planted in their place, never reading more than the caller can use.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace platform {

// The whole content of a regular file of at most `max_bytes`. Fails with the system's text when
// the file cannot be opened or read, and with "Not a regular file" / "File too large" otherwise.
// A symbolic link is followed only when `follow_links` is true.
Result<std::string> read_small_file(const std::filesystem::path& path, size_t max_bytes,
                                    bool follow_links);

}  // namespace platform
