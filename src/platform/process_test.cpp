/*
 * Runs real programs such as sh, sleep and printf through the process functions and checks what
 * comes back. Where the return value cannot tell, the tests look at /proc, at files the children
 * write, or at waitpid. Effects that arrive later are polled for up to 500 rounds of 10 ms, so a
 * passing run goes on as soon as they show.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Process, RunAndWaitReportsExitStatusAndSignals) {
  EXPECT_EQ(platform::run_and_wait({"true"}, 10s), 0);
  EXPECT_EQ(platform::run_and_wait({"false"}, 10s), 1);
  EXPECT_EQ(platform::run_and_wait({"sh", "-c", "exit 7"}, 10s), 7);
  // The shell signals itself, as $$ is its own pid; the result is 143.
  EXPECT_EQ(platform::run_and_wait({"sh", "-c", "kill -TERM $$"}, 10s), 128 + 15);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // A single argument holding shell syntax arrives unchanged.
  auto out = platform::run_capture({"printf", "%s", "a; echo injected $(id)"}, 10s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "a; echo injected $(id)");
}

TEST(Process, MissingProgramGivesTheSystemText) {
  auto r = platform::run_and_wait({"/nonexistent/program"}, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
  // A program that cannot be started is reported at once, even by the call that does not wait.
  EXPECT_FALSE(platform::spawn_detached({"/nonexistent/program"}).has_value());
  EXPECT_FALSE(platform::run_and_wait({}, 10s).has_value());
}

TEST(Process, TimeLimitKillsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  auto r = platform::run_and_wait({"sleep", "30"}, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The program did not finish in time");
  // Far from both the 200 ms limit and the 30 s sleep, so a slow machine passes and a child left
  // running does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // sleep writes nothing but keeps its standard output open, so here the deadline passes in the
  // reading loop.
  auto c = platform::run_capture({"sleep", "30"}, 200ms);
  EXPECT_FALSE(c.has_value());
}

// True while the process exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself hold ")", hence the search from the end.
  // In "42 (sh) Z 1" the last ")" is at 6 and the state letter at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Process, AChildInAGroupOfItsOwnIsKilledWithWhatItStarted) {
  const auto dir = std::filesystem::temp_directory_path() / ("group-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string started = (dir / "started").string();
  // Succeeds when the shell leads its own process group.
  const std::vector<std::string> leads = {"sh", "-c",
                                          R"sh([ "$(cut -d' ' -f5 /proc/$$/stat)" = "$$" ])sh"};
  // Field 5 of the stat file is the process group id. Inside $(...) the variable $$ still names
  // the outer shell, so both sides describe the same process.
  EXPECT_EQ(platform::run_and_wait(leads, 10s, platform::ChildGroup::own), 0);
  EXPECT_EQ(platform::run_and_wait(leads, 10s), 1) << "by default it stays in the caller's group";

  // $! is the pid of the background sleep, which shares the shell's group. The closing wait keeps
  // the shell alive until the limit, and only the kill of the whole group reaches the sleep.
  auto r = platform::run_and_wait({"sh", "-c", "sleep 60 & echo $! > " + started + "; wait"},
                                  300ms, platform::ChildGroup::own);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The program did not finish in time");
  std::ifstream in(started);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // The grandchild is not ours to wait for, so its end is watched through /proc.
  for (int i = 0; i < 500 && running(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(grandchild)) << "what the child started goes with it";
  std::filesystem::remove_all(dir);
}

TEST(Process, CaptureKeepsAtMostTheLimitAndFailsOnNonZeroExit) {
  auto out = platform::run_capture({"printf", "abcdef"}, 10s, 3);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "abc");
  // The output was read, but a status other than 0 discards it.
  EXPECT_FALSE(platform::run_capture({"sh", "-c", "echo hi; exit 3"}, 10s).has_value());
}

TEST(Process, DetachedChildIsReaped) {
  auto dir = std::filesystem::temp_directory_path() / ("detached-" + std::to_string(getpid()));
  // A leftover folder would make mkdir fail and the check below pass for the wrong reason.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(platform::spawn_detached({"mkdir", dir.string()}).has_value());
  for (int i = 0; i < 500 && !std::filesystem::exists(dir); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(dir));
  // The folder appears before mkdir exits, so the reaper gets a moment. Below, waitpid gives -1
  // only when no child is left at all: 0 would mean one still runs, a pid that one was unreaped.
  std::this_thread::sleep_for(100ms);
  // No zombie: our only child has been collected by the reaper.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  std::filesystem::remove_all(dir);
}

TEST(Process, AChildInASessionOfItsOwnLeadsIt) {
  const auto out = std::filesystem::temp_directory_path() /
                   ("session-" + std::to_string(getpid()));
  std::filesystem::remove(out);
  // The shell writes its own session id and process id: a session leader's are the same.
  ASSERT_TRUE(platform::spawn_in_own_session(
      {"/bin/sh", "-c", R"sh(echo "$(cut -d' ' -f6 /proc/$$/stat) $$" > "$0")sh", out.string()}));
  // Field 6 of the stat file is the session id. The output path reaches the script as $0, so it is
  // never parsed as shell text.
  std::string session, pid;
  for (int i = 0; i < 500 && session.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    // The file is opened anew in each round: it may be missing, or created by the redirection but
    // still empty, and both leave session empty.
    std::ifstream(out) >> session >> pid;
  }
  EXPECT_EQ(session, pid);
  EXPECT_NE(session, std::to_string(getsid(0)));
  std::filesystem::remove(out);
}
