#include "platform/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char kFolderName[] = "meridale-desktop";

// True for a real folder of this user's that nobody else may enter.
bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The folder at `path` opened without following a link at its last component, when it passes
// the check; an invalid descriptor otherwise.
UniqueFd open_checked(const fs::path& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !private_folder(st)) return UniqueFd();
  return dir;
}

// $XDG_RUNTIME_DIR/meridale-desktop, made when missing, or nothing.
std::optional<fs::path> runtime_folder() {
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  if (env == nullptr || env[0] != '/') return std::nullopt;
  UniqueFd runtime = open_checked(env);
  if (runtime.get() < 0) return std::nullopt;
  if (::mkdirat(runtime.get(), kFolderName, 0700) != 0 && errno != EEXIST) return std::nullopt;
  fs::path folder = fs::path(env) / kFolderName;
  if (open_checked(folder).get() < 0) return std::nullopt;
  return folder;
}

// The folders this process made with mkdtemp, by base folder.
std::mutex own_folders_mutex;
std::map<fs::path, fs::path> own_folders;

// A folder made with mkdtemp in $TMPDIR or /tmp, once per process and base folder.
Result<fs::path> own_folder() {
  const char* env = std::getenv("TMPDIR");
  const fs::path base = env != nullptr && env[0] == '/' ? fs::path(env) : fs::path("/tmp");
  std::lock_guard lock(own_folders_mutex);
  auto& made = own_folders;
  if (auto found = made.find(base); found != made.end()) {
    if (open_checked(found->second).get() >= 0) return found->second;
    made.erase(found);  // gone or changed: a new one
  }
  std::string pattern = (base / (std::string(kFolderName) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text(errno));
  if (open_checked(pattern).get() < 0) return fail("The temporary folder is not private");
  made[base] = pattern;
  return fs::path(pattern);
}

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Creates `name` in the checked folder `dir`; EEXIST and the other errors as errno.
std::expected<UniqueFd, int> create_in(const UniqueFd& dir, const std::string& name, mode_t mode) {
  UniqueFd file(::openat(dir.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (file.get() < 0) return std::unexpected(errno);
  if (::fchmod(file.get(), mode & 07777) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), name.c_str(), 0);
    return std::unexpected(err);
  }
  return file;
}

std::string random_letters(size_t count) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned char bytes[64];
  while (out.size() < count) {
    const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
    for (ssize_t i = 0; i < got && out.size() < count; ++i) {
      if (bytes[i] < 252) out += kAlphabet[bytes[i] % 36];  // 252 = 7 * 36: no bias
    }
  }
  return out;
}

// The private folder, opened and checked, with its path.
Result<std::pair<UniqueFd, fs::path>> open_private_dir() {
  auto folder = private_temp_dir();
  if (!folder) return fail(folder.error());
  UniqueFd dir = open_checked(*folder);
  if (dir.get() < 0) return fail("The temporary folder is not private");
  return std::pair{std::move(dir), std::move(*folder)};
}

// Removes the files in the checked folder at `path`, then the folder; what is not a file of its
// own (a folder put there) stays, and so does the folder then.
void remove_checked(const fs::path& path) {
  UniqueFd dir = open_checked(path);
  if (dir.get() < 0) return;
  const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ::unlinkat(dir.get(), entry->d_name, 0);
  }
  ::closedir(entries);
  ::rmdir(path.c_str());
}

}  // namespace

void remove_own_temp_dirs() {
  std::lock_guard lock(own_folders_mutex);
  for (const auto& [base, folder] : own_folders) remove_checked(folder);
  own_folders.clear();
}

Result<fs::path> private_temp_dir() {
  if (auto runtime = runtime_folder()) return *runtime;
  return own_folder();
}

Result<PrivateFile> create_private_file(std::string_view name, mode_t mode) {
  if (!single_component(name)) return fail("Not a file name: " + std::string(name));
  auto dir = open_private_dir();
  if (!dir) return fail(dir.error());
  auto file = create_in(dir->first, std::string(name), mode);
  if (!file) return fail(errno_text(file.error()));
  return PrivateFile{std::move(*file), dir->second / std::string(name)};
}

Result<PrivateFile> create_unique_private_file(std::string_view prefix, std::string_view suffix,
                                               mode_t mode) {
  const std::string sample = std::string(prefix) + "x" + std::string(suffix);
  if (!single_component(sample)) return fail("Not a file name: " + sample);
  auto dir = open_private_dir();
  if (!dir) return fail(dir.error());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = std::string(prefix) + random_letters(12) + std::string(suffix);
    auto file = create_in(dir->first, name, mode);
    if (file) return PrivateFile{std::move(*file), dir->second / name};
    if (file.error() != EEXIST) return fail(errno_text(file.error()));
  }
  return fail(errno_text(EEXIST));
}

}  // namespace platform
