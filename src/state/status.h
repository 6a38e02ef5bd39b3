// The status record: one DesktopStatus for the whole process, in status_lock::STATUS.
//
// The sync engine, sign-in and sign-out, the work-group commands and the share notices write it;
// the page reads a copy every second and the tray item every 90 ms. Every change takes the lock,
// sets a few fields and releases it; nothing else (no file, network or icon work) happens under
// the lock. A poisoned lock is never fatal: writers skip their change, readers get the default.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "state/records.h"

// <arpa/nameser.h>, which some HTTP headers pull in, defines STATUS as a macro; it would rename
// the value below in any file that includes both, making a second, unused status record there.
#undef STATUS

namespace cloud {

// JSON keys, in this order: "signedIn", "email", "name", "plan", "phase", "message", "pending",
// "active", "errors", "done", "folder", "devices", "usedBytes", "quotaBytes", "maxUsers",
// "members", "folders", "passwordNote", "notice", "shareNotice", "progress".
struct DesktopStatus {
  bool signed_in = false;
  std::string email;
  std::string name;
  std::string plan;
  std::string phase = "signedout";  // "signedout", "ready", "syncing", "deleting", "error"
  std::string message = "Not connected";
  uint32_t pending = 0;
  std::string active;
  std::vector<std::string> errors;  // at most 30, oldest first
  std::vector<std::string> done;    // at most 40, newest first
  std::string folder;
  std::vector<AccountDevice> devices;
  uint64_t used_bytes = 0;
  uint64_t quota_bytes = 0;
  uint32_t max_users = 0;
  std::vector<GroupMember> members;
  std::vector<GroupFolder> folders;
  std::string password_note;
  std::string notice;
  std::string share_notice;
  uint8_t progress = 100;
};

namespace status_lock {
inline Guarded<DesktopStatus>& STATUS = *new Guarded<DesktopStatus>();
}
namespace work_count {
// Changes made by the current pass.
inline std::atomic<uint32_t> WORK{0};
}

// Applies one change under the status lock; dropped when the lock is poisoned.
template <class F>
void patch_status(F&& change) {
  status_lock::STATUS.update(std::forward<F>(change));
}

// A full copy of the record (the default record when poisoned).
DesktopStatus snapshot();
// The phase of a snapshot.
std::string activity_phase();

// Activity: active = name, pending = count, phase "syncing", message "Synchronizing files".
// The folder icon is the caller's (a pass's report paints "working" beside it).
void set_active(std::string_view name, uint32_t count);
// Deleting: phase "deleting", message "Deleting files", active = name.
void set_deleting(std::string_view name);
// progress = min(done * 100 / total, 99); nothing at all when total is 0.
void set_progress(uint32_t done, uint32_t total);
// Appends "name: message" to errors, keeping at most the first 30.
void note_error(std::string_view name, std::string_view message);
// Adds 1 to work_count::WORK, then puts the name first in done, keeping at most 40.
void note_done(std::string_view name);
// Refreshes folder, profile and signed-in state from disk (reads happen before the lock).
void remember_folder();
// Space and group fields of a record the caller already holds; empties the password note.
void apply_space(DesktopStatus& status, uint64_t used, uint64_t quota, const WorkGroup& group);

// The record as one compact JSON object with the 21 keys in order.
void write_json(std::string& out, const DesktopStatus& status);

}  // namespace cloud
