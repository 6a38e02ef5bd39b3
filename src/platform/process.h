// Child processes, always started from an argument list (never through a shell).
//
// The program name in argv[0] is searched in PATH when it holds no "/". Standard streams are
// the caller's own unless captured. Every function is safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// The error text of a child killed at its time limit.
inline constexpr char kTimedOut[] = "The program did not finish in time";

// Where a waited-for child runs: in the caller's process group, or as the leader of a group of
// its own, so that the kill at the time limit reaches whatever it started too (and nothing
// else). A child in a group of its own gets no signal meant for the caller's group (as from a
// terminal).
enum class ChildGroup { callers, own };

// Starts the program and waits for it, at most `limit`. Returns its exit status, or 128 plus the
// signal number when a signal ended it. A child still running at the limit is killed (with its
// whole group when it has one of its own) and the text "The program did not finish in time" is
// returned. A program that cannot be started gives the operating system's error text.
Result<int> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         ChildGroup group = ChildGroup::callers);

// As run_and_wait, but standard output is collected (up to `max_bytes`, the rest is discarded)
// and returned when the program exits with status 0; another status gives the text
// "The program failed".
Result<std::string> run_capture(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit, size_t max_bytes = 1 << 20);

// Starts the program without waiting for it. A background thread reaps it when it ends, so no
// zombie is left behind.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// As spawn_detached, but the program leads a session of its own: no signal meant for the
// caller's session or process group (a terminal's hang-up, a test runner ending the group)
// reaches it or what it starts, so it can outlive the caller.
Result<void> spawn_in_own_session(const std::vector<std::string>& argv);

}  // namespace platform
