#include "state/folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace folder {
namespace {

constexpr char kNoHome[] = "The home folder was not found";

// Creates the folder and its missing parents (0777 before the umask); an existing folder is fine.
Result<void> make_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// The support folder's parents as any folder, the support folder itself owner-only (0700): it
// holds the account's address, the synced paths and the token. A folder that already exists
// keeps its mode; only one this program makes is private from the start.
Result<void> make_private_folder(const fs::path& path) {
  if (auto parents = make_folders(path.parent_path()); !parents) return parents;
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(platform::errno_text(err == EEXIST ? ENOTDIR : err));
}

bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// True when `path` equals `base` or lies below it, compared component by component.
bool within(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

}  // namespace

Result<fs::path> support_dir() {
  auto data = platform::data_home();
  if (!data) return fail(kNoHome);
  fs::path dir = *data / "MERIDALE";
  if (auto made = make_private_folder(dir); !made) return fail(made.error());
  return dir;
}

Result<fs::path> sync_dir() {
  auto home = platform::home_dir();
  if (!home) return fail(kNoHome);
  fs::path dir = *home / "Meridale";
  if (exists_following_links(dir)) return dir;
  const fs::path legacy = *home / "My MERIDALE Files";
  std::error_code ec;
  if (fs::is_directory(legacy, ec) && std::rename(legacy.c_str(), dir.c_str()) != 0) {
    const int err = errno;
    // Another thread may have adopted the legacy folder a moment ago.
    if (!(err == ENOENT && exists_following_links(dir))) return fail(platform::errno_text(err));
  }
  return dir;
}

Result<fs::path> ensure_sync_dir() {
  auto dir = sync_dir();
  if (!dir) return dir;
  if (auto made = make_folders(*dir); !made) return fail(made.error());
  return dir;
}

Result<fs::path> inside_sync_dir(const std::string& path) {
  auto dir = ensure_sync_dir();
  if (!dir) return dir;
  std::error_code ec;
  const fs::path base = fs::canonical(*dir, ec);
  if (ec) return fail(ec.message());
  if (!exists_following_links(path)) return fail("This file is not on this Mac yet.");
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  if (!within(resolved, base)) return fail("That file is outside the Meridale folder.");
  return resolved;
}

Result<void> reveal_sync_folder() {
  auto dir = ensure_sync_dir();
  if (!dir) return fail(dir.error());
  return platform::spawn_detached({"xdg-open", dir->string()});
}

}  // namespace folder

namespace cloud {

Result<fs::path> app_dir() { return folder::support_dir(); }

}  // namespace cloud
