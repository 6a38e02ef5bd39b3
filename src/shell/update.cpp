/*
 * Finds out whether a newer release is listed, and saves or opens an address of the service. A
 * check sends one GET, turns the JSON reply into a ReleaseBody, and lets update_info compare
 * version triples and choose the message. Opening is a separate path: open_update tests the
 * address against the service origin, takes a file name from its path, and either streams the body
 * through a PartialFile and reveals the renamed result or hands the address to the browser. The
 * early returns of download rely on PartialFile's destructor to remove what was written.
 */
#include "shell/update.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <set>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/gui/reveal.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "service/transport.h"
#include "shell/config.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using Triple = std::array<uint64_t, 3>;

// A release is a few KB; a longer reply is not read any further.
constexpr size_t kMaxReplyBytes = size_t{1} << 20;

// ---- reading the reply ----

// The members of the reply that are read, each at most once.
enum Field { kVersion, kTitle, kNotes, kUrl, kWinVersion, kWinTitle, kWinNotes, kWinUrl, kFields };
// The order must match Field: field_named casts the index of the matching name straight to the
// enumerator, so a swapped pair would fill the wrong members.
constexpr std::string_view kFieldNames[kFields] = {
    "version",        "title",        "notes",        "url",
    "windowsVersion", "windowsTitle", "windowsNotes", "windowsUrl"};

// The loop ends on an error as well as at the closing bracket, so failed() has to tell a whole
// list from a broken one.
bool read_texts(json::Reader& r, std::vector<std::string>& out) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    if (!r.read_string(out.emplace_back())) return false;
  }
  return !r.failed();
}

bool read_field(json::Reader& r, Field field, ReleaseBody& body) {
  switch (field) {
    case kVersion: return r.read_string(body.version);
    case kTitle: return r.read_string(body.title);
    case kNotes: return read_texts(r, body.notes);
    case kUrl: return r.read_string(body.url);
    case kWinVersion: return r.read_string(body.windows_version);
    case kWinTitle: return r.read_string(body.windows_title);
    case kWinNotes: return read_texts(r, body.windows_notes);
    case kWinUrl: return r.read_string(body.windows_url);
    case kFields: break;
  }
  return false;
}

std::optional<Field> field_named(std::string_view key) {
  for (int f = 0; f < kFields; ++f) {
    if (kFieldNames[f] == key) return static_cast<Field>(f);
  }
  return std::nullopt;
}

// ---- versions ----

// The leading ASCII digits of a piece; 0 when there are none or too many for 64 bits.
uint64_t piece_number(std::string_view piece) {
  size_t digits = 0;
  while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + digits, value);
  // from_chars reports an empty range and an overflow as errors, and both give 0:
  // 18446744073709551615 is kept, 18446744073709551616 becomes 0.
  return error == std::errc() ? value : 0;
}

// Cuts one piece off the front per round: "0.1.22abc" gives {0, 1, 22}, "0..22" gives {0, 0, 22}
// and "v1.0.0" gives {0, 0, 0}. A fourth piece is never looked at.
Triple version_triple(std::string_view text) {
  Triple triple{0, 0, 0};
  for (size_t i = 0; i < triple.size(); ++i) {
    const size_t dot = text.find('.');
    triple[i] = piece_number(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return triple;
}

// ---- the check ----

int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 would give a negative count; the address then carries 0.
  return ms < 0 ? 0 : ms;
}

// ---- the download ----

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

// A file that exists only while a download fills it: made under a new name in the private
// folder (never an existing file or a link), mode 0600, removed unless kept.
class PartialFile {
 public:
  // When no file can be made, path_ stays empty and the destructor has nothing to remove; download
  // asks open() before it writes.
  PartialFile() {
    if (auto file = platform::create_unique_private_file(".MERIDALE-download-", ".part")) {
      fd_ = std::move(file->fd);
      path_ = std::move(file->path);
    }
  }
  ~PartialFile() {
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  // A copy would unlink the same path a second time, perhaps while the other object still fills
  // it.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  bool open() const { return fd_.get() >= 0; }
  bool append(std::string_view bytes) { return platform::write_all(fd_.get(), bytes); }
  // Flushes the file and renames it to `name` beside it, replacing what is there.
  bool keep_as(const std::string& name) {
    const bool flushed = ::fsync(fd_.get()) == 0;
    // Closed by hand because a destructor could not report a failed close; release() gives up
    // ownership first, so the descriptor is not closed twice.
    const bool closed = ::close(fd_.release()) == 0;
    // The rename runs only after a good flush and close. If any step fails, kept_ stays false and
    // the destructor unlinks the partial file, leaving an older file under `name` as it was.
    kept_ = flushed && closed && ::rename(path_.c_str(), (path_.parent_path() / name).c_str()) == 0;
    return kept_;
  }
  fs::path target(const std::string& name) const { return path_.parent_path() / name; }

 private:
  platform::UniqueFd fd_;
  fs::path path_;
  bool kept_ = false;
};

// Fetches the address into the update file `name` of the private folder; its path, or nothing
// on any failure (nothing is left behind then).
std::optional<fs::path> download(const std::string& address, const std::string& name,
                                 std::chrono::milliseconds limit) {
  PartialFile partial;
  if (!partial.open()) return std::nullopt;
  platform::HttpRequest request;
  request.url = address;
  request.limits = platform::HttpLimits::whole(limit);
  bool written = true;
  // The result of the latest write goes back to the client and also stays in `written`, because a
  // success status alone does not show that the bytes reached the disk.
  request.on_body = [&](std::string_view bytes) { return written = partial.append(bytes); };
  auto client = cloud::http_client();
  const auto reply = client.send(request);
  if (!reply || !cloud::is_success(*reply) || !written) return std::nullopt;
  if (!partial.keep_as(name)) return std::nullopt;
  return partial.target(name);
}

Result<void> open_in_browser(const std::string& address) {
  // Success means only that xdg-open was started; whether a page appears is not known here.
  if (!platform::spawn_detached({"xdg-open", address})) return fail(kCouldNotOpen);
  return {};
}

}  // namespace

Result<ReleaseBody> read_release(std::string_view body) {
  json::Reader r(body);
  ReleaseBody release;
  std::set<std::string, std::less<>> keys;  // every key so far, known or not
  std::string_view key;
  if (!r.begin_object()) return fail(r.error());
  while (r.next_key(key)) {
    if (!keys.emplace(key).second) return fail("the key \"" + std::string(key) + "\" comes twice");
    const auto field = field_named(key);
    if (!field) {
      r.skip_value();
    } else if (!read_field(r, *field, release)) {
      // The reader stands in the middle of the object now; the check after the loop turns this
      // into the error.
      break;
    }
  }
  if (r.failed() || !r.finish()) return fail(r.error());
  // Presence is what counts, not content: an empty version passes here and later compares as
  // 0.0.0, which is never newer.
  if (!keys.contains(kFieldNames[kVersion])) return fail("the reply has no \"version\"");
  return release;
}

void write_json(std::string& out, const UpdateInfo& info) {
  out += '{';
  json::write_key(out, "current");
  json::write_string(out, info.current);
  out += ',';
  json::write_key(out, "latest");
  json::write_string(out, info.latest);
  out += ',';
  json::write_key(out, "title");
  json::write_string(out, info.title);
  out += ',';
  json::write_key(out, "notes");
  out += '[';
  for (size_t i = 0; i < info.notes.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, info.notes[i]);
  }
  out += "],";
  json::write_key(out, "url");
  json::write_string(out, info.url);
  out += ',';
  json::write_key(out, "available");
  json::write_bool(out, info.available);
  out += ',';
  json::write_key(out, "message");
  json::write_string(out, info.message);
  out += '}';
}

// Arrays compare element by element from the left, so {0, 2, 0} beats {0, 1, 21}, and equal
// triples are not newer.
bool version_is_newer(std::string_view offered, std::string_view current) {
  return version_triple(offered) > version_triple(current);
}

UpdateInfo update_info(const ReleaseBody& release) {
  UpdateInfo info;
  info.current = shell::config::kVersion;
  info.latest = release.version;
  info.title = release.title;
  info.notes = release.notes;
  info.url = release.url;
  info.available = version_is_newer(release.version, shell::config::kVersion);
  if (!info.available) {
    info.message = "No updates available. Version " + info.current + " is the newest.";
  } else if (!text::trim_unicode(release.url).empty()) {
    info.message = "A newer version is ready. The new version is " + info.latest + ".";
  } else {
    info.message = "A newer version is listed. The new version is " + info.latest +
                   ". The download is not published yet.";
  }
  return info;
}

Result<UpdateInfo> check_update() {
  platform::HttpRequest request;
  // The changing number makes the address differ from one check to the next, so a cache keyed by
  // address finds no stored reply.
  request.url = cloud::service_origin() + "/api/desktop-update.php?t=" + std::to_string(now_ms());
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  request.limits = platform::HttpLimits::whole(std::chrono::seconds(20));
  request.max_body = kMaxReplyBytes;
  auto client = cloud::http_client();
  const auto reply = client.send(request);
  // A truncated reply is refused before parsing, whatever its first part holds.
  if (!reply || !cloud::is_success(*reply) || reply->truncated) return fail(kNotConnected);
  const auto release = read_release(reply->body);
  if (!release) return fail(kNotConnected);
  return update_info(*release);
}

std::optional<std::string> update_file_name(std::string_view address) {
  // The path alone: neither the query nor the fragment ("/app/#files/MERIDALE-x.exe") names it.
  const std::string_view path = address.substr(0, address.find_first_of("?#"));
  // With no "/" in the path rfind gives npos, and adding 1 wraps to 0, so the whole path is taken
  // as the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.size() < 9 || name.size() > 79) return std::nullopt;
  if (!name.starts_with("MERIDALE-")) return std::nullopt;
  if (!name.ends_with(".dmg") && !name.ends_with(".exe")) return std::nullopt;
  for (char c : name) {
    if (!name_char(c)) return std::nullopt;
  }
  return std::string(name);
}

Result<void> open_update(std::string_view address, std::chrono::milliseconds limit) {
  const std::string trimmed(text::trim_unicode(address));
  // The "/" belongs to the test: without it an origin ending in port 80 would also match port
  // 8080, and "origin@host" would pass.
  if (!trimmed.starts_with(cloud::service_origin() + "/")) return fail(kNotFromService);
  const auto name = update_file_name(trimmed);
  if (!name) return open_in_browser(trimmed);
  const auto saved = download(trimmed, *name, limit);
  if (!saved) return open_in_browser(trimmed);
  // The browser is not tried when revealing fails; the finished file stays in the private folder.
  if (!platform::reveal_path(*saved)) return fail(kCouldNotOpen);
  return {};
}

void quit_app(const shell::AppHandle& app) { app.exit(0); }

}  // namespace update
