#include "shell/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "state/folders.h"
#include "state/token.h"
#include "sync/account.h"
#include "sync/pass.h"
#include "sync/scheduler.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyLooks = 30;

// ---- which paths a removal may take ----

// `path` without a trailing separator, "." and ".." left as they are.
fs::path without_trailing_separator(const fs::path& path) {
  return path.has_filename() || path == path.root_path() ? path : path.parent_path();
}

bool is_home(const fs::path& path, const std::optional<fs::path>& home) {
  if (!home) return false;
  return without_trailing_separator(path.lexically_normal()) ==
         without_trailing_separator(home->lexically_normal());
}

// An absolute path, not "/" nor the home folder, whose own last component passes `expected`.
Result<void> removable(const fs::path& path, const std::optional<fs::path>& home,
                       bool (*expected)(const std::string& name)) {
  const bool safe = path.is_absolute() && path != path.root_path() && !is_home(path, home) &&
                    expected(path.filename().native());
  if (safe) return {};
  return fail("This folder cannot be removed safely: " + text::lossy_utf8(path.native()));
}

bool support_name(const std::string& name) { return name == "MERIDALE"; }
bool sync_name(const std::string& name) { return name == "Meridale"; }
bool bundle_name(const std::string& name) { return fs::path(name).extension() == ".app"; }
bool script_name(const std::string& name) {
  return name.starts_with("meridale-uninstall-") && name.ends_with(".sh");
}

// True when `inner` lies inside `outer`, compared by whole components.
bool inside(const fs::path& inner, const fs::path& outer) {
  const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

// ---- the script file ----

// A file of that name left by an earlier process with the same id is replaced; only a regular
// file is, never a link or anything else.
void remove_leftover(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

// The script in the private folder, mode 0700; its path.
Result<fs::path> write_script(const std::string& name, const Removals& removals) {
  const auto folder = platform::private_temp_dir();
  if (!folder) return fail(folder.error());
  Removals named = removals;
  named.script = *folder / name;
  const auto text = uninstall_script(named);
  if (!text) return fail(text.error());
  remove_leftover(named.script);
  auto file = platform::create_private_file(name, 0700);
  if (!file) return fail(file.error());
  if (!platform::write_all(file->fd.get(), *text)) return fail(platform::errno_text(errno));
  if (::close(file->fd.release()) != 0) return fail(platform::errno_text(errno));
  return named.script;
}

// ---- the steps ----

void wait_for_sync_worker(const std::function<void()>& pause) {
  for (int look = 0; look < kBusyLooks; ++look) {
    if (!busy_flag::BUSY.load()) return;
    pause();
  }
}

// Steps after the token is gone: find what to remove, write the script and start it.
Result<void> start_removal(bool delete_files, const UninstallPlace& place) {
  const auto support = app_dir();
  if (!support) return fail(support.error());
  const auto sync = folder::sync_dir();
  if (!sync) return fail(sync.error());
  Removals removals;
  removals.support = *support;
  removals.sync = *sync;
  removals.delete_files = delete_files;
  removals.home = platform::home_dir();
  removals.bundle = bundle_to_remove(place.executable, removals.home);
  const auto script =
      write_script("meridale-uninstall-" + std::to_string(::getpid()) + ".sh", removals);
  if (!script) return fail(script.error());
  return platform::spawn_in_own_session(
      {"/bin/sh", "-c", "nohup /bin/sh " + shell_quote(*script) + " >/dev/null 2>&1 &"});
}

}  // namespace

std::string shell_quote(const fs::path& path) {
  std::string quoted = "'";
  for (char c : path.native()) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::optional<fs::path> bundle_to_remove(const std::optional<fs::path>& executable,
                                         const std::optional<fs::path>& home) {
  if (!executable) return std::nullopt;
  std::optional<fs::path> bundle;
  for (fs::path p = *executable; !bundle; p = p.parent_path()) {
    if (p.extension() == ".app") bundle = p;
    if (p == p.parent_path()) break;
  }
  if (!bundle || !home) return std::nullopt;
  if (inside(*bundle, "/Applications") || inside(*bundle, *home / "Applications")) return bundle;
  return std::nullopt;
}

Result<std::string> uninstall_script(const Removals& r) {
  if (auto ok = removable(r.support, r.home, support_name); !ok) return fail(ok.error());
  if (auto ok = removable(r.script, r.home, script_name); !ok) return fail(ok.error());
  std::string text = "#!/bin/sh\nsleep 2\n";
  text += "rm -rf " + shell_quote(r.support) + "\n";
  if (r.delete_files) {
    if (auto ok = removable(r.sync, r.home, sync_name); !ok) return fail(ok.error());
    // To the trash, not away: changes not yet sent to the account stay recoverable.
    text += "gio trash -- " + shell_quote(r.sync) + "\n";
  }
  if (r.bundle) {
    if (auto ok = removable(*r.bundle, r.home, bundle_name); !ok) return fail(ok.error());
    text += "rm -rf " + shell_quote(*r.bundle) + "\n";
  }
  text += "rm -f " + shell_quote(r.script) + "\n";
  return text;
}

UninstallPlace default_uninstall_place() {
  return {[] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
          platform::executable_path()};
}

Result<void> uninstall(const std::function<void(int)>& exit, bool delete_files,
                       const UninstallPlace& place) {
  stop_flag::STOP.exchange(true);
  give_back_token();
  delete_token();
  wait_for_sync_worker(place.pause);
  if (auto started = start_removal(delete_files, place); !started) {
    // The program stays: signed out, and free to sync again after a new sign-in.
    resume_syncing();
    (void)sign_out();
    return started;
  }
  exit(0);
  return {};
}

}  // namespace cloud
