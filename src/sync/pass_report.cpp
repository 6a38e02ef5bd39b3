/*
 * Turns a pass's report calls into status record writes and, where painting is on, folder icon
 * paints; one class serves both public reports, which differ only in a flag fixed at construction.
 */
#include "sync/pass_report.h"

#include "state/icons.h"
#include "state/status.h"

namespace cloud {
namespace {

class StatusReport : public PassReport {
 public:
  explicit StatusReport(bool paints) : paints_(paints) {}

  void active(std::string_view name, uint32_t count) override {
    set_active(name, count);
    folder_icon("working");
  }
  void deleting(std::string_view name) override {
    set_deleting(name);
    folder_icon("working");
  }
  void progress(uint32_t done, uint32_t total) override { set_progress(done, total); }
  void error(std::string_view name, std::string_view message) override {
    note_error(name, message);
  }
  void done(std::string_view name) override { note_done(name); }
  void folder_icon(std::string_view mode) override {
    // active() and deleting() come through here too, so with paints_ false they still write their
    // status but paint nothing.
    if (paints_) folder::paint_icon(mode);
  }
  void shared_icon(const std::filesystem::path& folder) override {
    if (paints_) folder::paint_shared_icon(folder);
  }

 private:
  bool paints_;
};

}  // namespace

// Made once and never destroyed: a sync worker may still be in a pass while the process exits.
PassReport& live_report() {
  static auto& report = *new StatusReport(true);
  return report;
}

// A separate object from live_report()'s, yet its status calls reach the same record.
PassReport& status_only_report() {
  static auto& report = *new StatusReport(false);
  return report;
}

}  // namespace cloud
