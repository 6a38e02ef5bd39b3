#include "state/token.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/text.h"
#include "state/folders.h"

namespace cloud {
namespace {

constexpr char kTokenFile[] = "device.token";
constexpr size_t kTokenLength = 64;

}  // namespace

std::optional<std::string> read_token() {
  auto dir = app_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / kTokenFile, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !text::valid_utf8(content)) return std::nullopt;
  const std::string_view token = text::trim_unicode(content);
  if (token.size() != kTokenLength) return std::nullopt;
  return std::string(token);
}

void delete_token() {
  auto dir = app_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove(*dir / kTokenFile, ec);
}

}  // namespace cloud
