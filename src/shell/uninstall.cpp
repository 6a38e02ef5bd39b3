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

// True when `inner` lies inside `outer`, compared by whole components.
bool inside(const fs::path& inner, const fs::path& outer) {
  const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

// Where `path` really is: every link in it resolved (as far as it exists), no trailing
// separator. Nothing when that cannot be told.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path place = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return without_trailing_separator(place.lexically_normal());
}

std::unexpected<std::string> refuse(const fs::path& path) {
  return fail("This folder cannot be removed safely: " + text::lossy_utf8(path.native()));
}

// True when removing `place` (resolved) would take "/", the home folder or a folder that holds it.
bool takes_home(const fs::path& place, const std::optional<fs::path>& home) {
  if (place == place.root_path()) return true;
  const auto real_home = home ? resolved(*home) : std::nullopt;
  return real_home && (place == *real_home || inside(*real_home, place));
}

// An absolute path, not "/" nor the home folder, whose own last component passes `expected`,
// and whose resolved place is neither "/" nor the home folder nor holds the home folder.
Result<void> removable(const fs::path& path, const std::optional<fs::path>& home,
                       bool (*expected)(const std::string& name)) {
  const bool named = path.is_absolute() && path != path.root_path() && !is_home(path, home) &&
                     expected(path.filename().native());
  if (!named) return refuse(path);
  const auto place = resolved(path);
  if (!place || takes_home(*place, home)) return refuse(path);
  return {};
}

// The support folder's removal may not take the sync folder with it; when the sync folder goes
// too, it may not hold the support folder either.
Result<void> apart(const Removals& r) {
  const auto support = resolved(r.support);
  const auto sync = resolved(r.sync);
  if (!support || !sync || *support == *sync || inside(*sync, *support)) return refuse(r.support);
  if (r.delete_files && inside(*support, *sync)) return refuse(r.sync);
  return {};
}

bool support_name(const std::string& name) { return name == "MERIDALE"; }
bool sync_name(const std::string& name) { return name == "Meridale"; }
bool bundle_name(const std::string& name) { return fs::path(name).extension() == ".app"; }
bool script_name(const std::string& name) {
  return name.starts_with("meridale-uninstall-") && name.ends_with(".sh");
}
// "meridale-desktop" in the runtime folder, "meridale-desktop-XXXXXX" made with mkdtemp.
bool private_name(const std::string& name) {
  return name == "meridale-desktop" || name.starts_with("meridale-desktop-");
}

// ---- the script file ----

// A file of that name left by an earlier process with the same id is replaced; only a regular
// file is, never a link or anything else.
void remove_leftover(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

// The script in the private folder, mode 0700; its text.
Result<std::string> write_script(const std::string& name, const Removals& removals) {
  const auto folder = platform::private_temp_dir();
  if (!folder) return fail(folder.error());
  Removals named = removals;
  named.script = *folder / name;
  auto text = uninstall_script(named);
  if (!text) return fail(text.error());
  remove_leftover(named.script);
  auto file = platform::create_private_file(name, 0700);
  if (!file) return fail(file.error());
  if (!platform::write_all(file->fd.get(), *text)) return fail(platform::errno_text(errno));
  if (::close(file->fd.release()) != 0) return fail(platform::errno_text(errno));
  return text;
}

// Starts the script's text in a session of its own. The shell gets the text itself, never the
// file's path: whoever may rename the folders above the file cannot put another script there.
Result<void> start_script(const std::string& text) {
  return platform::spawn_in_own_session({"/bin/sh", "-c",
                                         "nohup /bin/sh -c \"$1\" meridale-uninstall "
                                         ">/dev/null 2>&1 &",
                                         "sh", text});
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
  const auto text =
      write_script("meridale-uninstall-" + std::to_string(::getpid()) + ".sh", removals);
  if (!text) return fail(text.error());
  if (place.written) place.written();
  return start_script(*text);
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
  const fs::path private_folder = r.script.parent_path();
  if (auto ok = removable(r.support, r.home, support_name); !ok) return fail(ok.error());
  if (!script_name(r.script.filename().native())) return refuse(r.script);
  if (auto ok = removable(private_folder, r.home, private_name); !ok) return fail(ok.error());
  if (r.delete_files) {
    if (auto ok = removable(r.sync, r.home, sync_name); !ok) return fail(ok.error());
  }
  if (auto ok = apart(r); !ok) return fail(ok.error());
  std::string text = "#!/bin/sh\nsleep 2\n";
  text += "rm -rf " + shell_quote(r.support) + "\n";
  if (r.delete_files) {
    // To the trash, not away: changes not yet sent to the account stay recoverable.
    text += "gio trash -- " + shell_quote(r.sync) + "\n";
  }
  if (r.bundle) {
    if (auto ok = removable(*r.bundle, r.home, bundle_name); !ok) return fail(ok.error());
    text += "rm -rf " + shell_quote(*r.bundle) + "\n";
  }
  // The private folder goes with the script in it, and the update files fetched there.
  text += "rm -rf " + shell_quote(private_folder) + "\n";
  return text;
}

UninstallPlace default_uninstall_place() {
  return {[] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
          platform::executable_path(), nullptr};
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
