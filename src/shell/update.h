// Updates: whether a newer release of the program exists, fetching a release's file, and
// ending the program on request.
//
// check_update asks the service's update endpoint ("/api/desktop-update.php") for the newest
// release and compares its version with the program's own ("0.1.21"). open_update takes an
// address on the service origin: one whose last path segment names an update file
// ("MERIDALE-....dmg" or ".exe") is downloaded into the private temporary folder and shown in
// the file manager (never opened: on this system opening such a file could run it); any other
// address on the origin (a web page such as "/terms.html" or "/app/#files") goes to the web
// browser. A download that fails hands its address to the browser instead.
//
// A download streams to a temporary file of a new name (owner read and write only, never
// executable) in the private folder and is renamed over the update file's name once the whole
// body has arrived, so a reader meets either the older file or the whole new one. No redirect is
// followed (the HTTP client never follows one). Nothing here keeps state between calls; each
// call blocks its caller for its requests (the check up to 20 s, a download up to 600 s).
// Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/commands.h"

namespace update {

inline constexpr char kNotConnected[] = "Not connected. Wait some minutes.";
inline constexpr char kNotFromService[] = "That download is not from MERIDALE";
inline constexpr char kCouldNotOpen[] = "The download could not be opened";

// The update endpoint's reply: a JSON object. "version" is required; the others default to
// empty. A key given twice (known or not), a value of another type (null too) or anything but one
// object makes it unreadable; unknown keys are skipped. The "windows" fields are read and used
// nowhere.
struct ReleaseBody {
  std::string version;
  std::string title;
  std::vector<std::string> notes;
  std::string url;
  std::string windows_version;
  std::string windows_title;
  std::vector<std::string> windows_notes;
  std::string windows_url;
};
Result<ReleaseBody> read_release(std::string_view body);

// The answer of check_update. JSON keys in this order: "current", "latest", "title", "notes",
// "url", "available", "message".
struct UpdateInfo {
  std::string current;
  std::string latest;
  std::string title;
  std::vector<std::string> notes;
  std::string url;
  bool available = false;
  std::string message;
};
void write_json(std::string& out, const UpdateInfo& info);

// True when `offered` is a newer version than `current`. A version is read as three unsigned
// 64-bit numbers: the text split at every "." (empty pieces count), each piece's leading ASCII
// digits as a decimal number (none, or too many for 64 bits, count as 0), the first three
// kept and missing ones 0; the triples compare from the left.
bool version_is_newer(std::string_view offered, std::string_view current);

// The update information for a reply, as check_update answers it.
UpdateInfo update_info(const ReleaseBody& release);

// GET ORIGIN/api/desktop-update.php?t=<milliseconds since 1970> with "Cache-Control" and
// "Pragma" set to "no-cache" (20 s). Error: kNotConnected when the request fails, the status
// lies outside 200-299, the reply is longer than 1 MiB (it is not read on) or it is unreadable.
Result<UpdateInfo> check_update();

// The name an address gives its update file: the text after the last "/" of its path (the
// address cut before its first "?" or "#"), when that is 9 to 79 bytes of ASCII letters, digits, "-", "." and "_" that begin with
// "MERIDALE-" and end with ".dmg" or ".exe". Nothing otherwise.
std::optional<std::string> update_file_name(std::string_view address);

// The address trimmed of white space must begin with the service origin and "/" (byte for
// byte), else kNotFromService and nothing happens. An update file is downloaded (within
// `limit`) into the private temporary folder and shown in the file manager; on any failure of
// the download the address goes to the browser instead, and so does every address that names
// no update file. Error: kCouldNotOpen when neither the file manager nor the browser can be
// started.
Result<void> open_update(std::string_view address,
                         std::chrono::milliseconds limit = std::chrono::seconds(600));

// Asks the program to end with exit status 0 once the command has answered.
void quit_app(const shell::AppHandle& app);

}  // namespace update
