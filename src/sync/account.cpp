#include "sync/account.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "platform/device.h"
#include "service/transport.h"
#include "state/folders.h"
#include "state/icons.h"
#include "state/store.h"
#include "state/token.h"
#include "sync/scheduler.h"

namespace cloud {
namespace {

constexpr char kTokenFile[] = "device.token";

// Typed and stored addresses both compare in this form. Only ASCII letters are lower-cased;
// other letters stay as they are.
std::string normalise_address(std::string_view address) {
  return text::ascii_lower(text::trim_unicode(address));
}

// A missing or unreadable profile, or one without an address, refuses nothing.
Result<void> check_account(const std::string& address) {
  const auto profile = load_profile();
  if (!profile) return {};
  const std::string stored = normalise_address(profile->email);
  if (!stored.empty() && stored != address) return fail(kOtherAccount);
  return {};
}

std::string errno_error(int err) { return io_error_text(std::error_code(err, std::system_category())); }

// Writes all bytes and flushes them to disk; the errno value of a failure, else 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The token is written whole under a temporary name that is created owner-only (0600), then
// renamed over the token file: no reader meets half a token, nobody else can read it even for
// a moment, and a link planted at the token file's path is replaced, never written through.
Result<void> write_token(const std::string& token) {
  auto dir = app_dir();
  if (!dir) return fail(dir.error());
  std::string temp = (*dir / ".device.token.XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno));
  int err = write_all(fd, token);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), (*dir / kTokenFile).c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(errno_error(err));
  }
  return {};
}

Result<LoginBody> request_login(const std::string& address, const std::string& password) {
  JsonObject body;
  body.add("action", "login")
      .add("device", computer_name())
      .add("email", address)
      .add("password", password);
  auto client = http_client();
  // No token header: an old token must not vouch for a new sign-in.
  auto login = read_outcome<LoginBody>(
      post_json(client, std::nullopt, body, timeouts().change), kNotConnected);
  if (login && !acceptable_token(login->token)) return fail(kNotConnected);
  return login;
}

// The token file first, then the profile. A profile that cannot be stored takes the token file
// with it, so the computer never counts as signed in without knowing its account.
Result<void> keep_sign_in(const LoginBody& login) {
  if (auto written = write_token(login.token); !written) return written;
  if (auto saved = save_profile(login.user); !saved) {
    delete_token();
    return saved;
  }
  return {};
}

void mark_signed_in(DesktopStatus& s, const UserBody& user) {
  s.signed_in = true;
  s.email = user.email;
  s.name = user.name;
  s.plan = user.plan;
  s.phase = "syncing";
  s.message = "Synchronizing files";
  s.errors.clear();
}

// The account's email, name and plan, the folder, the share notice and the progress stay.
void mark_signed_out(DesktopStatus& s) {
  s.signed_in = false;
  s.phase = "signedout";
  s.message = "Not connected";
  s.pending = 0;
  s.active.clear();
  s.errors.clear();
  s.done.clear();
  s.devices.clear();
  s.used_bytes = 0;
  s.quota_bytes = 0;
  s.max_users = 0;
  s.members.clear();
  s.folders.clear();
  s.password_note.clear();
  s.notice.clear();
}

}  // namespace

Result<DesktopStatus> sign_in(const std::string& email, const std::string& password) {
  const std::string address = normalise_address(email);
  if (address.empty() || password.empty()) return fail(kFieldsRequired);
  if (auto mine = check_account(address); !mine) return fail(mine.error());
  auto login = request_login(address, password);
  if (!login) return fail(login.error());
  if (auto kept = keep_sign_in(*login); !kept) return fail(kept.error());
  patch_status([&](DesktopStatus& s) { mark_signed_in(s, login->user); });
  start_sync();
  return snapshot();
}

void give_back_token() {
  const auto token = read_token();
  if (!token) return;
  JsonObject body;
  body.add("action", "logout");
  auto client = http_client();
  (void)post_json(client, token, body, timeouts().client);
}

DesktopStatus sign_out() {
  give_back_token();
  delete_token();
  patch_status(mark_signed_out);
  folder::paint_icon("plain");
  return snapshot();
}

std::string computer_name(const std::optional<std::string>& platform_name) {
  if (platform_name && !platform_name->empty()) return *platform_name;
  if (const char* env = std::getenv("COMPUTERNAME"); env && text::valid_utf8(env)) {
    const std::string_view name = text::trim_unicode(env);
    if (!name.empty()) return std::string(name);
  }
  return "Mac";
}

std::string computer_name() { return computer_name(platform::device_name()); }

}  // namespace cloud
