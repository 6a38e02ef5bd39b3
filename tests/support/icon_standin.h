// StandInIconHelper: while it lives, the folder-icon helper is a stand-in that carries no
// source, so a paint finds no program and ends at once: nothing is built or started, and the
// real helper (a GTK program, possibly built beside the test program) never runs. Its name is
// one no shipped helper has. Puts back the helper that was in use before when it goes.
//
// For tests of code that paints (the sync engine, the status record) where the icon plays no
// part; the icon tests replace the helper with probes of their own.
#pragma once

#include "state/helper_tool.h"

namespace testing_support {

class StandInIconHelper {
 public:
  StandInIconHelper();
  ~StandInIconHelper();
  StandInIconHelper(const StandInIconHelper&) = delete;
  StandInIconHelper& operator=(const StandInIconHelper&) = delete;

 private:
  folder::HelperTool saved_;
};

}  // namespace testing_support
