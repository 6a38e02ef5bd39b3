#include "shell/thumbs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/base64.h"
#include "base/json_write.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/download.h"
#include "state/folders.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace thumbs {
namespace {

constexpr char kPngAddress[] = "data:image/png;base64,";
// Cache entries are the helper's pictures (192 pixels, a thumbnailer's up to 256): anything
// much larger is no entry of ours.
constexpr size_t kMaxEntryBytes = 16 << 20;

// What tells a file unchanged: its size and modification time in nanoseconds.
struct Stamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Files the helper ran out of time on, by resolved path, with their stamp as it was asked for
// then: they are not handed to it again until they change, since each try holds the call (and
// every call after it) for the whole time limit. Used under the call lock only.
std::map<std::string, Stamp>& out_of_time() {
  static auto& files = *new std::map<std::string, Stamp>();
  return files;
}

// True when the file ran the helper out of time and is unchanged since; a changed file is
// forgotten, to be tried again.
bool ran_out_of_time(const fs::path& resolved) {
  auto& files = out_of_time();
  const auto found = files.find(resolved.native());
  if (found == files.end()) return false;
  if (stamp_of(resolved) == found->second) return true;
  files.erase(found);
  return false;
}

// A file asked for that is not in the cache: as the caller gave it, its entry's path, and its
// resolved path and stamp at the lookup.
struct Miss {
  std::string given;
  fs::path entry;
  fs::path resolved;
  std::optional<Stamp> stamp;
};

struct Lookup {
  std::vector<FileThumb> hits;
  std::vector<Miss> misses;
};

Lookup look_up(const std::vector<std::string>& paths, const fs::path& cache) {
  Lookup found;
  const size_t count = std::min(paths.size(), kMaxPaths);
  for (size_t i = 0; i < count; ++i) {
    const auto resolved = folder::inside_sync_dir(paths[i]);
    if (!resolved) continue;
    const fs::path entry =
        cache / (thumb_key(resolved->native(), modified_ms(*resolved)) + ".png");
    if (auto image = read_image(entry)) found.hits.push_back({paths[i], std::move(*image)});
    else if (!ran_out_of_time(*resolved))
      found.misses.push_back({paths[i], entry, *resolved, stamp_of(*resolved)});
  }
  return found;
}

Result<void> make_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// The helper's command line: the batch folder, then each miss's path as the guard resolves it
// now. A miss that no longer passes the guard fails the whole call with the guard's text.
Result<std::vector<std::string>> helper_args(const fs::path& helper, const fs::path& batch,
                                             const std::vector<Miss>& misses) {
  std::vector<std::string> argv{helper.string(), batch.string()};
  for (const Miss& miss : misses) {
    auto resolved = folder::inside_sync_dir(miss.given);
    if (!resolved) return fail(resolved.error());
    argv.push_back(resolved->string());
  }
  return argv;
}

bool regular_not_following_links(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Moves the picture of each miss (batch/<i>.png) into the cache and answers its row.
void take_pictures(const fs::path& batch, const std::vector<Miss>& misses,
                   std::vector<FileThumb>& rows) {
  for (size_t i = 0; i < misses.size(); ++i) {
    const fs::path picture = batch / (std::to_string(i) + ".png");
    if (!regular_not_following_links(picture)) continue;
    std::rename(picture.c_str(), misses[i].entry.c_str());  // a failed rename: no new entry
    if (auto image = read_image(misses[i].entry)) rows.push_back({misses[i].given, *image});
  }
}

// The position the helper said it was working on (batch/working-on, a decimal number), or
// nothing when it said nothing readable.
std::optional<size_t> working_on(const fs::path& batch) {
  auto text = platform::read_small_file(batch / "working-on", 20, false);
  if (!text || text->empty()) return std::nullopt;
  size_t position = 0;
  const char* end = text->data() + text->size();
  auto [stop, ec] = std::from_chars(text->data(), end, position);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return position;
}

// A run killed at the limit was held up by the file it was working on, unless that file's
// picture was finished (the run was killed between two files). The files after it were never
// tried and stay misses; a file before it without a picture simply had none.
void remember_out_of_time(const fs::path& batch, const std::vector<Miss>& misses) {
  const auto held = working_on(batch);
  if (!held || *held >= misses.size() || !misses[*held].stamp) return;
  if (regular_not_following_links(batch / (std::to_string(*held) + ".png"))) return;
  out_of_time()[misses[*held].resolved.native()] = *misses[*held].stamp;
}

// Runs the helper on the misses and adds their rows. A helper that ends with another status
// than 0 adds nothing; one killed at the limit (with whatever it started) adds what it finished.
Result<void> render(const fs::path& support, const fs::path& batch,
                    const std::vector<Miss>& misses, const Renderer& renderer,
                    std::vector<FileThumb>& rows) {
  auto helper = folder::find_or_build(renderer.helper, support);
  if (!helper) return fail(helper.error());
  auto argv = helper_args(*helper, batch, misses);
  if (!argv) return fail(argv.error());
  auto status = platform::run_and_wait(*argv, renderer.limit, platform::ChildGroup::own);
  if (!status && status.error() != platform::kTimedOut) return fail(kPrepareFailed);
  if (!status) {
    remember_out_of_time(batch, misses);  // before its picture, if any, is taken away
    take_pictures(batch, misses, rows);
  } else if (*status == 0) {
    take_pictures(batch, misses, rows);
  }
  return {};
}

}  // namespace

void write_json(std::string& out, const FileThumb& row) {
  out += '{';
  json::write_key(out, "path");
  json::write_string(out, row.path);
  out += ',';
  json::write_key(out, "image");
  json::write_string(out, row.image);
  out += '}';
}

std::string thumb_key(std::string_view resolved_path, uint64_t mtime_ms) {
  platform::Sha256 hash;
  hash.update("v4");
  hash.update(text::lossy_utf8(resolved_path));
  hash.update(std::to_string(mtime_ms));
  return hash.hex_digest().substr(0, 24);
}

uint64_t modified_ms(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::optional<std::string> read_image(const fs::path& path) {
  auto bytes = platform::read_small_file(path, kMaxEntryBytes, true);
  if (!bytes || bytes->empty()) return std::nullopt;
  return kPngAddress + base64(*bytes);
}

Renderer default_renderer() { return {folder::thumbsmith_helper(), 30s}; }

Result<std::vector<FileThumb>> file_thumbs(const std::vector<std::string>& paths) {
  return file_thumbs(paths, default_renderer());
}

Result<std::vector<FileThumb>> file_thumbs(const std::vector<std::string>& paths,
                                           const Renderer& renderer) {
  static std::mutex one_call_at_a_time;
  std::lock_guard lock(one_call_at_a_time);
  auto support = folder::support_dir();
  if (!support) return fail(support.error());
  const fs::path cache = *support / "thumbs";
  if (auto made = make_folder(cache); !made) return fail(made.error());
  Lookup found = look_up(paths, cache);
  if (found.misses.empty()) return std::move(found.hits);

  const fs::path batch = cache / ("batch-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(batch, ignored);
  if (auto made = make_folder(batch); !made) return fail(made.error());
  std::vector<FileThumb> rows = std::move(found.hits);
  // On an error before the helper ran, the empty batch folder stays for the next call.
  if (auto rendered = render(*support, batch, found.misses, renderer, rows); !rendered)
    return fail(rendered.error());
  fs::remove_all(batch, ignored);
  return rows;
}

}  // namespace thumbs
