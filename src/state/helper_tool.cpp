#include "state/helper_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "state/helper_sources.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace folder {
namespace {

constexpr auto kCompilerLimit = 300s;
constexpr auto kPkgConfigLimit = 60s;

// The build names each helper's pkg-config modules once, for its own build and for this one.
std::vector<std::string> modules(std::string_view list) {
  std::vector<std::string> words;
  std::istringstream in{std::string(list)};
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

std::string text_of(std::span<const unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::mutex& icon_helper_mutex() {
  static std::mutex mutex;
  return mutex;
}

HelperTool& icon_helper_value() {
  static HelperTool tool = badgesmith_helper();
  return tool;
}

bool regular_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The tool itself must be a regular file, not a link planted in its place.
bool regular_not_following_links(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when the stored source is a regular file holding exactly `carried`.
bool stored_source_matches(const fs::path& path, const std::string& carried) {
  auto stored = platform::read_small_file(path, carried.size(), false);
  return stored && *stored == carried;
}

// A new, exclusively created file in `dir` whose name starts with "." + `stem`; the caller
// renames it into place or removes it.
Result<std::pair<int, fs::path>> make_temp(const fs::path& dir, const std::string& stem) {
  std::string pattern = (dir / ("." + stem + ".XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(platform::errno_text(errno));
  return std::pair{fd, fs::path(pattern)};
}

bool write_all(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the stored source through a temporary file and a rename, so a link planted at the
// source path is replaced rather than written through, and readers never see half a source.
Result<void> write_source(const fs::path& path, const std::string& source) {
  auto temp = make_temp(path.parent_path(), path.filename().string());
  if (!temp) return fail(temp.error());
  const auto [fd, temp_path] = *temp;
  int err = 0;
  if (!write_all(fd, source) || ::fchmod(fd, 0644) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(temp_path.c_str(), path.c_str()) != 0) err = errno;
  if (err == 0) return {};
  ::unlink(temp_path.c_str());
  return fail(platform::errno_text(err));
}

// `pkg-config --cflags --libs` of the libraries, split on white space; nothing when that fails.
std::optional<std::vector<std::string>> library_flags(const std::vector<std::string>& libraries) {
  std::vector<std::string> argv{"pkg-config", "--cflags", "--libs"};
  argv.insert(argv.end(), libraries.begin(), libraries.end());
  auto out = platform::run_capture(argv, kPkgConfigLimit);
  if (!out) return std::nullopt;
  std::vector<std::string> flags;
  std::istringstream words(*out);
  for (std::string word; words >> word;) flags.push_back(std::move(word));
  return flags;
}

// Runs the compiler with its output in a temporary file; only a finished build is renamed
// onto the tool path, so a killed or failed compiler never leaves a partial tool behind.
Result<void> compile(const HelperTool& tool, const fs::path& source, const fs::path& output) {
  std::vector<std::string> argv{"c++", "-O2", "-o", output.string(), source.string()};
  if (!tool.libraries.empty()) {
    auto flags = library_flags(tool.libraries);
    if (!flags) return fail(tool.failure_text);
    argv.insert(argv.end(), flags->begin(), flags->end());
  }
  auto status = platform::run_and_wait(argv, kCompilerLimit);
  if (!status) {
    return fail(status.error() == platform::kTimedOut ? tool.failure_text : status.error());
  }
  if (*status != 0) return fail(tool.failure_text);
  return {};
}

Result<fs::path> build(const HelperTool& tool, const fs::path& source, const fs::path& target) {
  auto temp = make_temp(target.parent_path(), target.filename().string());
  if (!temp) return fail(temp.error());
  ::close(temp->first);
  const fs::path output = temp->second;
  auto built = compile(tool, source, output);
  if (built && ::chmod(output.c_str(), 0755) != 0) built = fail(platform::errno_text(errno));
  if (built && std::rename(output.c_str(), target.c_str()) != 0)
    built = fail(platform::errno_text(errno));
  if (!built) {
    ::unlink(output.c_str());
    return fail(built.error());
  }
  return target;
}

}  // namespace

std::optional<fs::path> helper_bin(const std::string& name) {
  auto executable = platform::executable_path();
  if (!executable) return std::nullopt;
  return helper_bin(name, *executable);
}

std::optional<fs::path> helper_bin(const std::string& name, const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.empty()) return std::nullopt;
  if (regular_following_links(folder / name)) return folder / name;
  // In an application bundle the executable's folder sits beside "Resources".
  const fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return std::nullopt;
  const fs::path bundled = parent / "Resources" / name;
  if (regular_following_links(bundled)) return bundled;
  return std::nullopt;
}

Result<fs::path> find_or_build(const HelperTool& tool, const fs::path& support) {
  if (auto shipped = helper_bin(tool.name)) return *shipped;
  // No carried source (the program was built without this helper): nothing can be built.
  if (tool.source.empty()) return fail(tool.failure_text);
  const fs::path target = support / tool.name;
  const fs::path source = support / (tool.name + ".cpp");
  if (stored_source_matches(source, tool.source) && regular_not_following_links(target)) {
    return target;
  }
  if (auto written = write_source(source, tool.source); !written) return fail(written.error());
  return build(tool, source, target);
}

HelperTool badgesmith_helper() {
  return HelperTool{"badgesmith", text_of(carried::kBadgesmithSource),
                    "The folder icon could not be prepared", modules(MERIDALE_BADGESMITH_MODULES)};
}

HelperTool thumbsmith_helper() {
  return HelperTool{"thumbsmith", text_of(carried::kThumbsmithSource),
                    "Thumbnails could not be prepared", modules(MERIDALE_THUMBSMITH_MODULES)};
}

HelperTool icon_helper() {
  std::lock_guard lock(icon_helper_mutex());
  return icon_helper_value();
}

void set_icon_helper(HelperTool tool) {
  std::lock_guard lock(icon_helper_mutex());
  icon_helper_value() = std::move(tool);
}

Result<fs::path> icon_tool(const fs::path& support) { return find_or_build(icon_helper(), support); }

}  // namespace folder
