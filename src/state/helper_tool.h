// Finding a helper program, or building it from the source text the main program carries.
//
// A shipped helper lies next to the running executable or in "Resources" beside the
// executable's folder. Otherwise the helper and its source ("<name>.cpp") live in the support
// folder, and are (re)built with the C++ compiler whenever the stored source differs from the
// carried one or the program file is missing. One rule serves both helpers: the folder-icon
// helper `badgesmith` (used here, by the folder icons) and the thumbnail helper `thumbsmith`
// (used by the shell's local thumbnails). The folder-icon helper's description is a
// process-wide setting that tests replace with small programs of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace folder {

// What it takes to find or build one helper.
struct HelperTool {
  std::string name;                    // program file name, e.g. "badgesmith"
  std::string source;                  // the carried C++ source text
  std::string failure_text;            // the user's text when the build fails
  std::vector<std::string> libraries;  // pkg-config modules the helper links against
};

// A shipped helper: `name` as a regular file (symbolic links followed) in the executable's
// folder, else in "Resources" beside that folder; nothing when neither exists or the
// executable's path is unknown. Whether the file is executable is not tested.
std::optional<std::filesystem::path> helper_bin(const std::string& name);
std::optional<std::filesystem::path> helper_bin(const std::string& name,
                                                const std::filesystem::path& executable);

// The path of a usable helper: a shipped one as it is, else the one built in `support`,
// rebuilt when needed. `support` must exist. Builds of one helper take turns under a lock
// (".<name>.lock" in `support`, shared by threads and processes). A build works on temporary
// files; only a successful one is renamed onto the tool path and then its source onto the
// source path, so the stored source always names the stored tool: a failed or killed build
// leaves both as they were (and the next lookup builds again), and a link planted at either path
// is replaced, never written through. Errors: the system's text when the source cannot be
// written, the compiler cannot be started or the tool cannot be put in place;
// tool.failure_text when the build fails (pkg-config failing, a compiler error, or a compiler
// still running after 300 s) or another builder holds the lock for longer than a build may take.
Result<std::filesystem::path> find_or_build(const HelperTool& tool,
                                            const std::filesystem::path& support);

// The two helpers as this program carries them: name, source text (see helper_sources.h),
// failure text ("The folder icon could not be prepared", "Thumbnails could not be prepared")
// and the pkg-config modules the build links them against.
HelperTool badgesmith_helper();
HelperTool thumbsmith_helper();

// The folder-icon helper in use (badgesmith_helper() unless replaced), and the setter tests use
// to put a small program of their own in its place.
HelperTool icon_helper();
void set_icon_helper(HelperTool tool);

// find_or_build(icon_helper(), support), with its failure remembered for the process: a sync
// pass paints once per file, and a helper that cannot be found or built must not be looked for
// (or compiled) again each time. While the folder-icon helper and `support` are the ones of a
// failed lookup, a call fails at once with that lookup's error, unless what lies at one of the
// places a helper is looked for (beside the executable, in "Resources", the tool path in
// `support`) has changed since, as when a helper appears there: a stat of those three paths, no
// file read, no lock file, no build. A change of the helper (set_icon_helper) or of the support
// folder looks again. A helper that is found but fails when it runs is the paint's business,
// not a failed lookup.
Result<std::filesystem::path> icon_tool(const std::filesystem::path& support);

}  // namespace folder
