#include "state/helper_tool.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include <thread>
#include <utility>

#include "base/guarded.h"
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

// The folder-icon helper in use and its generation, which every replacement moves on; both under
// icon_helper_mutex(). Both are made once and never destroyed, like the process-wide values: the
// painter thread reads them and outlives main().
struct IconHelper {
  HelperTool tool = badgesmith_helper();
  uint64_t generation = 0;
};

std::mutex& icon_helper_mutex() {
  static auto& mutex = *new std::mutex();
  return mutex;
}

IconHelper& icon_helper_value() {
  static auto& helper = *new IconHelper();
  return helper;
}

// What lay at one path when it was looked at: nothing, or a file's identity (links followed).
struct Stamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Every place a helper named `name` is looked for with `support` (see find_or_build): beside the
// executable, in "Resources", and the tool path in the support folder.
std::vector<fs::path> helper_places(const std::string& name, const fs::path& support) {
  std::vector<fs::path> places;
  if (auto executable = platform::executable_path()) {
    const fs::path folder = executable->parent_path();
    places.push_back(folder / name);
    places.push_back(folder.parent_path() / "Resources" / name);
  }
  places.push_back(support / name);
  return places;
}

std::vector<Stamp> stamps_of(const std::vector<fs::path>& places) {
  std::vector<Stamp> stamps;
  for (const fs::path& place : places) stamps.push_back(stamp_of(place));
  return stamps;
}

// The last failed lookup of the folder-icon helper: which helper, where, with what error, and
// what its places held just before it looked.
struct FailedLookup {
  uint64_t generation = 0;
  fs::path support;
  std::string error;
  std::vector<fs::path> places;
  std::vector<Stamp> stamps;
};

Guarded<std::optional<FailedLookup>>& failed_icon_lookup() {
  static auto& failed = *new Guarded<std::optional<FailedLookup>>();
  return failed;
}

// The remembered error when the last failed lookup was of this helper in this support folder
// and nothing has appeared at its places since.
std::optional<std::string> still_failing(uint64_t generation, const fs::path& support) {
  auto failed = failed_icon_lookup().copy();
  if (!failed || failed->generation != generation || failed->support != support)
    return std::nullopt;
  if (stamps_of(failed->places) != failed->stamps) return std::nullopt;
  return failed->error;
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

// A new, exclusively created file in `dir` named "." + `stem` + a random part + `suffix`; the
// caller renames it into place or removes it.
Result<std::pair<int, fs::path>> make_temp(const fs::path& dir, const std::string& stem,
                                           const std::string& suffix = "") {
  std::string pattern = (dir / ("." + stem + ".XXXXXX" + suffix)).string();
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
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

// A temporary file that is removed when it goes, unless it was put in place.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

  // Renames the file onto `target` (replacing whatever is there, a link included).
  Result<void> put_in_place(const fs::path& target) {
    if (std::rename(path_.c_str(), target.c_str()) != 0) return fail(platform::errno_text(errno));
    path_.clear();
    return {};
  }

 private:
  fs::path path_;
};

// The carried source in a temporary file beside the stored one, with the extension that tells
// the compiler its language.
Result<fs::path> write_temp_source(const fs::path& dir, const std::string& name,
                                   const std::string& source) {
  auto temp = make_temp(dir, name, ".cpp");
  if (!temp) return fail(temp.error());
  const auto [fd, temp_path] = *temp;
  int err = 0;
  if (!write_all(fd, source) || ::fchmod(fd, 0644) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return temp_path;
  ::unlink(temp_path.c_str());
  return fail(platform::errno_text(err));
}

// Builders of one helper take turns, across threads and processes: an exclusive lock on
// ".<name>.lock" in the support folder (each taker opens the file itself, so threads of one
// process exclude each other too). Released when it goes. The wait is bounded by the longest a
// build may take, so a stuck builder elsewhere cannot hold a caller for ever: past that the
// take fails with `late_text`.
class BuildLock {
 public:
  static Result<BuildLock> take(const fs::path& file, std::chrono::milliseconds limit,
                                const std::string& late_text) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(platform::errno_text(errno));
    BuildLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return fail(platform::errno_text(errno));
      if (std::chrono::steady_clock::now() > deadline) return fail(late_text);
      std::this_thread::sleep_for(50ms);
    }
    return lock;
  }
  BuildLock(BuildLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BuildLock& operator=(BuildLock&&) = delete;
  ~BuildLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
  }

 private:
  explicit BuildLock(int fd) : fd_(fd) {}
  int fd_;
};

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

// Runs the compiler on `source`, writing `output`. Errors: the system's text when the compiler
// cannot be started; the helper's failure text when pkg-config or the compiler fails or the
// compiler runs past its limit.
Result<void> compile(const HelperTool& tool, const fs::path& source, const fs::path& output) {
  std::vector<std::string> argv{"c++", "-O2", "-o", output.string(), source.string()};
  if (!tool.libraries.empty()) {
    auto flags = library_flags(tool.libraries);
    if (!flags) return fail(tool.failure_text);
    argv.insert(argv.end(), flags->begin(), flags->end());
  }
  auto status = platform::run_and_wait(argv, kCompilerLimit, platform::ChildGroup::own);
  if (!status) {
    return fail(status.error() == platform::kTimedOut ? tool.failure_text : status.error());
  }
  if (*status != 0) return fail(tool.failure_text);
  return {};
}

// Builds from a temporary copy of the carried source into a temporary program; only after a
// successful build is the program renamed onto the tool path and then the copy onto the source
// path. So the stored source names the stored tool: a failed or killed build leaves the pair as
// it was, and a kill between the two renames leaves a source that differs, which rebuilds.
Result<fs::path> build(const HelperTool& tool, const fs::path& source, const fs::path& target) {
  auto source_copy = write_temp_source(target.parent_path(), tool.name, tool.source);
  if (!source_copy) return fail(source_copy.error());
  TempFile new_source(*source_copy);
  auto program = make_temp(target.parent_path(), target.filename().string());
  if (!program) return fail(program.error());
  ::close(program->first);
  TempFile new_program(program->second);
  if (auto built = compile(tool, new_source.path(), new_program.path()); !built)
    return fail(built.error());
  if (::chmod(new_program.path().c_str(), 0755) != 0) return fail(platform::errno_text(errno));
  if (auto placed = new_program.put_in_place(target); !placed) return fail(placed.error());
  if (auto placed = new_source.put_in_place(source); !placed) return fail(placed.error());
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
  auto ready = [&] {
    return stored_source_matches(source, tool.source) && regular_not_following_links(target);
  };
  if (ready()) return target;
  auto lock = BuildLock::take(support / ("." + tool.name + ".lock"),
                              kCompilerLimit + kPkgConfigLimit, tool.failure_text);
  if (!lock) return fail(lock.error());
  // Another thread or process may have built it while this one waited for its turn.
  if (ready()) return target;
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
  return icon_helper_value().tool;
}

void set_icon_helper(HelperTool tool) {
  std::lock_guard lock(icon_helper_mutex());
  icon_helper_value().tool = std::move(tool);
  ++icon_helper_value().generation;
}

Result<fs::path> icon_tool(const fs::path& support) {
  IconHelper helper;
  {
    std::lock_guard lock(icon_helper_mutex());
    helper = icon_helper_value();
  }
  if (auto error = still_failing(helper.generation, support)) return fail(*error);
  // Looked at before the lookup, so a helper that appears while it runs is seen by the next call.
  auto places = helper_places(helper.tool.name, support);
  auto stamps = stamps_of(places);
  auto found = find_or_build(helper.tool, support);
  try {
    failed_icon_lookup().update([&](std::optional<FailedLookup>& failed) {
      if (found) failed.reset();
      else failed = FailedLookup{helper.generation, support, found.error(), std::move(places),
                                 std::move(stamps)};
    });
  } catch (...) {
    // The memory is now poisoned: every later lookup looks again, as without it.
  }
  return found;
}

}  // namespace folder
