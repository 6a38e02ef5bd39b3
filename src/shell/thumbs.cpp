#include "shell/thumbs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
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

// A file asked for that is not in the cache: as the caller gave it, and its entry's path.
struct Miss {
  std::string given;
  fs::path entry;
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
    else found.misses.push_back({paths[i], entry});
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

// Runs the helper on the misses and adds their rows. A helper that ends with another status
// than 0 adds nothing; one killed at the limit adds what it finished.
Result<void> render(const fs::path& support, const fs::path& batch,
                    const std::vector<Miss>& misses, const Renderer& renderer,
                    std::vector<FileThumb>& rows) {
  auto helper = folder::find_or_build(renderer.helper, support);
  if (!helper) return fail(helper.error());
  auto argv = helper_args(*helper, batch, misses);
  if (!argv) return fail(argv.error());
  auto status = platform::run_and_wait(*argv, renderer.limit);
  if (!status && status.error() != platform::kTimedOut) return fail(kPrepareFailed);
  if (!status || *status == 0) take_pictures(batch, misses, rows);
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
