// One sync pass: the account tree and the sync folder brought into step once, from the fetch of
// the tree to the final status, folder icon and remembered revision.
//
// run_sync runs only on the sync worker thread, one pass at a time. It is a fixed list of
// steps, each a function of its own below; the decisions about single items are made by the
// path model, the move settlement, the reconciliation and the service client.
#pragma once

#include <atomic>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "sync/disk.h"
#include "sync/pass_report.h"

namespace cloud {

namespace stop_flag {
// Syncing is stopped (uninstall); cleared only when the uninstall fails (resume_syncing).
inline std::atomic<bool> STOP{false};
}
namespace manual_flag {
// The next pass was asked for by the user.
inline std::atomic<bool> MANUAL{false};
}
namespace revision_lock {
// The revision of the account tree at the end of the last online pass; "" until then.
inline Guarded<std::string>& REV = *new Guarded<std::string>();
}

// The remembered revision, or "" (nothing yet, or a poisoned lock).
std::string current_revision();
// Remembers a revision; an empty one changes nothing.
void remember_revision(const std::string& revision);

// One whole pass, shown through `report`. An error text ends the pass early (no end status, icon
// or revision); the sync worker reports it. Per-item failures are error lines in the status, not
// errors here. Every look at and change of the sync folder goes through `disk`.
Result<void> run_sync(PassReport& report, Disk& disk = system_disk());
// The same, shown through live_report() (the status record and the folder-icon helper), on the
// system's disk.
Result<void> run_sync();

}  // namespace cloud
