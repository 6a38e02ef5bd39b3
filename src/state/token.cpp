#include "state/token.h"

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "platform/files.h"
#include "state/folders.h"

namespace cloud {
namespace {

constexpr char kTokenFile[] = "device.token";
constexpr size_t kTokenLength = 64;
constexpr size_t kMaxFile = 64 * 1024;

}  // namespace

bool acceptable_token(std::string_view token) {
  return token.size() == kTokenLength &&
         std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; });
}

std::optional<std::string> read_token() {
  auto dir = app_dir();
  if (!dir) return std::nullopt;
  // The file is read on every status poll: a pipe or a huge file in its place must not stall it.
  auto content = platform::read_small_file(*dir / kTokenFile, kMaxFile, true);
  if (!content || !text::valid_utf8(*content)) return std::nullopt;
  const std::string_view token = text::trim_unicode(*content);
  if (!acceptable_token(token)) return std::nullopt;
  return std::string(token);
}

void delete_token() {
  auto dir = app_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove(*dir / kTokenFile, ec);
}

}  // namespace cloud
