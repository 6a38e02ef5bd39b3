// How a pass shows what it does: the status record (activity, progress, error and done lines)
// and the icons of the sync folder and of shared folders. A pass gets it handed in, so a caller
// decides what showing means: the running program shows both (live_report), a test may keep the
// icons out (status_only_report) or record the calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace cloud {

class PassReport {
 public:
  virtual ~PassReport() = default;
  // An item being synced and how many remain; the sync folder shows "working".
  virtual void active(std::string_view name, uint32_t count) = 0;
  // An item being deleted; the sync folder shows "working".
  virtual void deleting(std::string_view name) = 0;
  virtual void progress(uint32_t done, uint32_t total) = 0;
  // The item's error line.
  virtual void error(std::string_view name, std::string_view message) = 0;
  // One change made (counted as the pass's work) and its done line.
  virtual void done(std::string_view name) = 0;
  // The sync folder's icon at the end of a pass: "synced" or "plain".
  virtual void folder_icon(std::string_view mode) = 0;
  // A shared folder's mark.
  virtual void shared_icon(const std::filesystem::path& folder) = 0;
};

// The status record and the folder-icon helper, as the running program shows a pass.
PassReport& live_report();
// The status record alone: every icon call does nothing.
PassReport& status_only_report();

}  // namespace cloud
