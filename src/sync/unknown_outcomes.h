// Change requests whose outcome a pass cannot know, and the items it leaves alone for them.
//
// A change request (mkdir, rename, replace, upload, trash) that fails without the service saying
// no may have been carried out: no reply came (the connection broke, a time limit ran out), or a
// yes came that could not be read. Whatever the pass did next on a guess could undo the change
// or make a copy of it: a rename that went through, taken for one that did not, brings the item
// back under its old name and sends the renamed file up as new beside it. So the pass leaves
// such an item alone for the rest of the pass: nothing is made, moved, removed or downloaded in
// its place on this computer, and nothing more about it is sent. The next pass's tree tells what
// happened.
//
// An item is left alone by its remote id, or by a relative path (the place it had, the place it
// was sent to): a path holds everything at or under it. Runs on the pass's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/http.h"

namespace cloud {

// Watches the request (or the few requests of one upload) sent on a client from its making on.
class SentChange {
 public:
  explicit SentChange(const platform::HttpClient& client)
      : client_(client), failures_(client.transport_failures()), sends_(client.sends()) {}

  // For a change that failed: true when the service did not say no. A failure before anything
  // was sent (a file that cannot be opened) and a refusal are known outcomes: nothing changed.
  bool outcome_unknown() const {
    if (client_.sends() == sends_) return false;
    if (client_.transport_failures() > failures_) return true;
    const long status = client_.last_status();
    return status >= 200 && status <= 299;
  }

 private:
  const platform::HttpClient& client_;
  int failures_;
  uint64_t sends_;
};

class UnknownOutcomes {
 public:
  void add_id(const std::string& id) { ids_.insert(id); }
  void add_path(const std::string& rel) { paths_.push_back(rel); }

  bool empty() const { return ids_.empty() && paths_.empty(); }
  bool holds_id(std::string_view id) const {
    return !ids_.empty() && ids_.contains(std::string(id));
  }
  // True when `rel` lies at or under a path left alone.
  bool holds_path(std::string_view rel) const;

 private:
  std::unordered_set<std::string> ids_;
  std::vector<std::string> paths_;  // a few at most in a pass
};

}  // namespace cloud
