#include "sync/pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/download.h"
#include "state/status.h"
#include "state/store.h"
#include "sync/local_fs.h"
#include "sync/pass_report.h"
#include "sync/paths.h"
#include "tests/support/service_fixture.h"
#include "tests/support/settle.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class SyncPass : public testing_support::ServiceFixture {
 protected:
  fs::path local(const std::string& rel) const { return home.sync_dir() / rel; }

  // Runs one pass; "" on success, else its error text.
  std::string pass() {
    auto done = cloud::run_sync();
    return done ? "" : done.error();
  }

  // Passes until one changes nothing (at most five); the last pass must succeed.
  void settle() {
    testing_support::settle([this] { return pass(); });
  }

  std::vector<std::string> errors() const { return cloud::snapshot().errors; }
};

// The status record as the running program keeps it, and every icon asked for, in order.
class IconLog : public cloud::PassReport {
 public:
  void active(std::string_view name, uint32_t count) override {
    status().active(name, count);
    icons.push_back("working");
  }
  void deleting(std::string_view name) override {
    status().deleting(name);
    icons.push_back("working");
  }
  void progress(uint32_t done, uint32_t total) override { status().progress(done, total); }
  void error(std::string_view name, std::string_view message) override {
    status().error(name, message);
  }
  void done(std::string_view name) override { status().done(name); }
  void folder_icon(std::string_view mode) override { icons.emplace_back(mode); }
  void shared_icon(const fs::path& folder) override { icons.push_back("shared " + folder.string()); }

  std::vector<std::string> icons;

 private:
  static cloud::PassReport& status() { return cloud::status_only_report(); }
};

}  // namespace

TEST_F(SyncPass, ThePassShowsItselfThroughTheReportItIsHanded) {
  auto team = service.node(service.add_folder(std::nullopt, "Team"));
  team->shared = true;
  service.put_node(*team);
  service.add_file(std::nullopt, "a.txt", "alpha");

  IconLog log;
  ASSERT_TRUE(cloud::run_sync(log));
  const std::string shared = "shared " + local("Team").string();
  EXPECT_EQ(log.icons, (std::vector<std::string>{shared, "working", "synced"}));

  write_file(local("new.txt"), "x");
  service.force("upload", {500, R"({"error":"The store is full"})"});
  log.icons.clear();
  ASSERT_TRUE(cloud::run_sync(log));
  ASSERT_FALSE(log.icons.empty());
  EXPECT_EQ(log.icons.back(), "plain");  // a pass with an error line ends plain
  EXPECT_FALSE(errors().empty());
}

TEST_F(SyncPass, BringsBothSidesTogetherAndThenChangesNothing) {
  const std::string docs = service.add_folder(std::nullopt, "Docs");
  service.add_file(docs, "remote.txt", "from the account");
  write_file(local("Notes/local.txt"), "from this computer");

  ASSERT_EQ(pass(), "");
  EXPECT_EQ(read_file(local("Docs/remote.txt")), "from the account");
  ASSERT_TRUE(service.find("Notes/local.txt").has_value());
  EXPECT_EQ(service.content(service.find("Notes/local.txt")->id), "from this computer");
  const auto status = cloud::snapshot();
  EXPECT_EQ(status.phase, "ready");
  EXPECT_EQ(status.message, "Synced");
  EXPECT_EQ(status.progress, 100);
  EXPECT_EQ(status.email, "ann@example.com");
  EXPECT_TRUE(status.errors.empty());

  service.clear_requests();
  cloud::manual_flag::MANUAL = true;
  ASSERT_EQ(pass(), "");
  EXPECT_EQ(cloud::work_count::WORK.load(), 0u);
  EXPECT_EQ(service.requests().size(), 1u);  // the tree only
  EXPECT_EQ(cloud::snapshot().notice, "Your files are already synchronized.");
  EXPECT_EQ(cloud::current_revision(), service.revision());
}

TEST_F(SyncPass, StopAndMissingTokenEndEarly) {
  cloud::stop_flag::STOP = true;
  cloud::manual_flag::MANUAL = true;
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(cloud::manual_flag::MANUAL.load());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(home.sync_dir()));
  cloud::stop_flag::STOP = false;

  sign_out_locally();
  EXPECT_EQ(pass(), "Sign in to MERIDALE Desktop");
  EXPECT_FALSE(cloud::manual_flag::MANUAL.load());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SyncPass, RemoteDeletionsRemoveOnlyWhatWasSynced) {
  const std::string a = service.add_file(std::nullopt, "a.txt", "a");
  const std::string b = service.add_file(std::nullopt, "b.txt", "b");
  const std::string dir = service.add_folder(std::nullopt, "Dir");
  service.add_file(dir, "c.txt", "c");
  settle();

  write_file(local("b.txt"), "edited here");    // changed locally: must survive
  write_file(local("Dir/mine.txt"), "unknown"); // unknown locally: keeps its folder
  service.remove_node(a);
  service.remove_node(b);
  service.remove_node(dir);
  ASSERT_EQ(pass(), "");

  EXPECT_FALSE(fs::exists(local("a.txt")));
  EXPECT_FALSE(fs::exists(local("Dir/c.txt")));
  EXPECT_EQ(read_file(local("b.txt")), "edited here");
  EXPECT_EQ(read_file(local("Dir/mine.txt")), "unknown");
  settle();
  ASSERT_TRUE(service.find("b.txt").has_value());  // uploaded again as a new file
  EXPECT_EQ(service.content(service.find("b.txt")->id), "edited here");
  ASSERT_TRUE(service.find("Dir/mine.txt").has_value());
}

// Another file moved onto a synced file's place is no synced content, even with the same size
// and modification time (files written within one tick of a coarse clock share one).
TEST_F(SyncPass, ARemoteDeletionKeepsAnotherFileOfTheSameTimeAndSize) {
  const std::string file = service.add_file(std::nullopt, "a.txt", "v1");
  settle();
  struct stat synced {};
  ASSERT_EQ(::stat(local("a.txt").c_str(), &synced), 0);
  write_file(local("other"), "v2");
  const timespec times[2] = {synced.st_mtim, synced.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, local("other").c_str(), times, 0), 0);
  fs::rename(local("other"), local("a.txt"));
  service.remove_node(file);
  settle();
  EXPECT_EQ(read_file(local("a.txt")), "v2");
  const auto again = service.find("a.txt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(service.content(again->id), "v2");
}

TEST_F(SyncPass, LocalDeletionsTrashOnlyTheVersionThisComputerSaw) {
  const std::string same = service.add_file(std::nullopt, "same.txt", "v1");
  const std::string newer = service.add_file(std::nullopt, "newer.txt", "v1");
  settle();

  fs::remove(local("same.txt"));
  fs::remove(local("newer.txt"));
  service.set_content(newer, "v2 from another computer");
  ASSERT_EQ(pass(), "");

  EXPECT_TRUE(service.node(same)->trashed);
  EXPECT_FALSE(service.node(newer)->trashed);
  EXPECT_EQ(read_file(local("newer.txt")), "v2 from another computer");
}

TEST_F(SyncPass, AMissingSyncFolderSendsNoDeletions) {
  service.add_file(std::nullopt, "keep.txt", "keep");
  const std::string dir = service.add_folder(std::nullopt, "Dir");
  service.add_file(dir, "deep.txt", "deep");
  settle();

  fs::rename(home.sync_dir(), home.path() / "Elsewhere");  // unmounted, renamed, deleted
  ASSERT_EQ(pass(), "");
  EXPECT_TRUE(service.trash().empty());
  EXPECT_EQ(read_file(local("keep.txt")), "keep");
  EXPECT_EQ(read_file(local("Dir/deep.txt")), "deep");

  // The same when something made an empty folder in its place before the pass (an unmounted
  // mount point looks just like that).
  fs::remove_all(home.sync_dir());
  fs::create_directories(home.sync_dir());
  ASSERT_EQ(pass(), "");
  EXPECT_TRUE(service.trash().empty());
  EXPECT_EQ(read_file(local("Dir/deep.txt")), "deep");

  // Deletions made in the folder the pass synced still go to the trash.
  fs::remove(local("keep.txt"));
  ASSERT_EQ(pass(), "");
  EXPECT_EQ(service.trash().size(), 1u);
}

TEST_F(SyncPass, AHostileTreeCannotReachOutsideTheSyncFolder) {
  const fs::path canary = home.path() / "canary";
  write_file(canary / "precious.txt", "untouched");
  fs::create_directories(home.sync_dir());
  fs::create_symlink(canary, local("Linked"));

  const std::string linked = service.add_folder(std::nullopt, "Linked");
  service.add_file(linked, "precious.txt", "overwritten?");
  service.add_file(linked, "new.txt", "planted?");
  const std::string dots = service.add_folder(std::nullopt, "..");
  service.add_file(dots, "escape.txt", "escaped?");
  service.add_file(std::nullopt, std::string("nul\0name", 8), "nul");
  service.add_file(std::nullopt, "x.meridpart", "partial");
  service.add_file(std::nullopt, "csi\u009b2J.txt", "a C1 control character");
  service.add_file(std::nullopt, "a/../b", "slashes");  // cleans to a..b, inside

  ASSERT_EQ(pass(), "");
  EXPECT_EQ(read_file(canary / "precious.txt"), "untouched");
  EXPECT_FALSE(fs::exists(canary / "new.txt"));
  EXPECT_FALSE(fs::exists(home.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(local("x.meridpart")));
  EXPECT_FALSE(fs::exists(local("csi\u009b2J.txt")));
  EXPECT_EQ(read_file(local("a..b")), "slashes");
  EXPECT_TRUE(fs::is_symlink(local("Linked")));

  // A remote deletion of the folder must not remove anything through the link either.
  service.remove_node(linked);
  ASSERT_EQ(pass(), "");
  EXPECT_EQ(read_file(canary / "precious.txt"), "untouched");
  EXPECT_TRUE(fs::is_symlink(local("Linked")));
}

TEST_F(SyncPass, OfflineOnlyAfterATransportFailure) {
  const std::string file = service.add_file(std::nullopt, "f.txt", "content");
  service.force("download", {409, R"({"error":"Not connected to the archive"})"});
  ASSERT_EQ(pass(), "");
  auto status = cloud::snapshot();
  EXPECT_EQ(status.phase, "ready");  // the service's own words are no transport failure
  EXPECT_EQ(status.message, "Finished with errors");
  EXPECT_EQ(status.errors, std::vector<std::string>{"f.txt: Not connected to the archive"});
  service.clear_faults();

  service.set_content(file, "newer");
  service.cut_download(1, 1);
  ASSERT_EQ(pass(), "");
  status = cloud::snapshot();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.message, "Not connected. Wait some minutes.");
}

TEST_F(SyncPass, SeenRowsCoverOnlyFoldersAndFiles) {
  service.add_folder(std::nullopt, "Folder");
  service.add_file(std::nullopt, "file.txt", "f");
  devservice::Node odd;
  odd.id = "odd_kind_1";
  odd.name = "shortcut";
  odd.kind = "alias";
  service.put_node(odd);
  ASSERT_EQ(pass(), "");
  auto db = cloud::open_db();
  ASSERT_TRUE(db.has_value());
  auto seen = cloud::load_seen(db->get());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->size(), 2u);
  EXPECT_FALSE(seen->contains("odd_kind_1"));
}

TEST_F(SyncPass, ConflictsKeepBothVersions) {
  const std::string file = service.add_file(std::nullopt, "report.txt", "base");
  settle();
  write_file(local("report.txt"), "mine");
  service.set_content(file, "theirs");
  settle();
  EXPECT_EQ(read_file(local("report.txt")), "mine");
  EXPECT_EQ(read_file(local("report (meridale).txt")), "theirs");
  EXPECT_EQ(service.content(file), "theirs");
  ASSERT_TRUE(service.find("report (this computer).txt").has_value());
  EXPECT_EQ(service.content(service.find("report (this computer).txt")->id), "mine");
}

TEST_F(SyncPass, AFolderRenamedOnBothSidesEndsUnderTheLocalName) {
  const std::string dir = service.add_folder(std::nullopt, "Work");
  service.add_file(dir, "plan.txt", "plan");
  settle();
  auto node = *service.node(dir);
  node.name = "Remote";
  service.put_node(node);
  fs::rename(local("Work"), local("Local"));
  settle();
  EXPECT_EQ(service.node(dir)->name, "Local");
  EXPECT_EQ(read_file(local("Local/plan.txt")), "plan");
  EXPECT_FALSE(fs::exists(local("Remote")));
  EXPECT_FALSE(service.find("Remote").has_value());
  EXPECT_TRUE(errors().empty());
}

TEST_F(SyncPass, AFolderHoldingAHeldBackFileIsNotTrashed) {
  const std::string box = service.add_folder(std::nullopt, "Box");
  service.add_file(box, "x.txt", "same");
  settle();
  // The folder goes, and its file turns up twice elsewhere: which one is the move is unclear,
  // so the file is held back, and with it the folder.
  write_file(local("one.txt"), "same");
  write_file(local("two.txt"), "same");
  fs::remove_all(local("Box"));
  ASSERT_EQ(pass(), "");
  EXPECT_FALSE(service.node(box)->trashed);
}

TEST_F(SyncPass, ReadOnlyItemsComeBackInsteadOfBeingTrashed) {
  const std::string dir = service.add_folder(std::nullopt, "Shared");
  const std::string plan = service.add_file(dir, "plan.txt", "plan");
  for (const std::string& id : {dir, plan}) {
    auto node = *service.node(id);
    node.writable = false;
    service.put_node(node);
  }
  settle();
  fs::remove_all(local("Shared"));
  service.clear_requests();
  ASSERT_EQ(pass(), "");
  EXPECT_TRUE(service.requests("delete").empty());
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(read_file(local("Shared/plan.txt")), "plan");
}

TEST_F(SyncPass, AnUploadWithoutAHashIsNotRecorded) {
  write_file(local("new.txt"), "new");
  service.force("upload", {200, R"({"node":{"id":"n_fake1","name":"new.txt","kind":"file","size":3}})"});
  ASSERT_EQ(pass(), "");
  EXPECT_EQ(errors(), std::vector<std::string>{"new.txt: The file could not be stored"});
  EXPECT_EQ(cloud::snapshot().message, "Finished with errors");
}

TEST_F(SyncPass, ANameWithALoneSurrogateFailsOnlyItself) {
  const std::string good = service.add_file(std::nullopt, "good.txt", "fine");
  const std::string sha = *service.node(good)->sha256;
  // Another device wrote a name the service passes on with an escaped lone surrogate.
  service.force("tree", {200, R"({"user":{"name":"Ann","email":"ann@example.com","plan":"Free"},)"
                              R"("nodes":[{"id":")" + good + R"(","name":"good.txt","kind":"file",)"
                              R"("size":4,"sha256":")" + sha + R"("},)"
                              R"({"id":"odd1","name":"odd\ud800.txt","kind":"file","size":1},)"
                              R"({"id":"odd2","name":"odd\udc00","kind":"folder","size":0}]})"});
  ASSERT_EQ(pass(), "");
  EXPECT_EQ(read_file(local("good.txt")), "fine");
  for (const auto& entry : fs::directory_iterator(home.sync_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("odd")) << entry.path();
  EXPECT_EQ(cloud::snapshot().message, "Synced");
}

TEST_F(SyncPass, APathTooLongForThisComputerIsOneErrorLineAndTheRestSyncs) {
  // A chain of folders from another device. Local paths keep room for a partial file's suffix
  // twice (20 bytes) below the 4095 bytes the system opens; the first folder beyond that ends
  // 4 bytes past the system's limit, and its line covers everything below it.
  const std::string name(200, 'd');
  const size_t base = home.sync_dir().native().size();
  std::optional<std::string> parent;
  size_t length = base;
  size_t fitting = 0;
  while (length + 1 + name.size() + 20 <= 4095) {
    parent = service.add_folder(parent, name);
    length += 1 + name.size();
    ++fitting;
  }
  const std::string beyond(4099 - length - 1, 'e');
  parent = service.add_folder(parent, beyond);
  parent = service.add_folder(parent, "deeper");
  service.add_file(parent, "deep.txt", "deep");
  service.add_file(std::nullopt, "top.txt", "top");

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(pass(), "") << round;
    EXPECT_EQ(read_file(local("top.txt")), "top");
    EXPECT_EQ(errors(),
              std::vector<std::string>{beyond + ": Not synced because its path is too long"});
    EXPECT_EQ(cloud::snapshot().message, "Finished with errors");
  }
  fs::path deepest = home.sync_dir();
  for (size_t i = 0; i < fitting; ++i) deepest /= name;
  EXPECT_TRUE(fs::is_directory(deepest));
  EXPECT_TRUE(service.requests("mkdir").empty());  // nothing of the chain went up again
}

TEST_F(SyncPass, NamesAsLongAsTheSystemTakesSyncBothWays) {
  const std::string down = std::string(247, 'r') + ".txt";
  const std::string up = std::string(251, 'u') + ".txt";
  const std::string compared = std::string(248, 'c') + ".txt";
  service.add_file(std::nullopt, down, "from the account");
  // A remote file without a hash beside a local one: a comparison download settles it.
  devservice::Node unhashed;
  unhashed.id = "unhashed_1";
  unhashed.name = compared;
  service.put_node(unhashed, "same");
  auto node = *service.node("unhashed_1");
  node.sha256.reset();
  service.put_node(node);
  write_file(local(compared), "same");
  write_file(local(up), "from this computer");

  ASSERT_EQ(pass(), "");
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(read_file(local(down)), "from the account");
  ASSERT_TRUE(service.find(up).has_value());
  EXPECT_EQ(service.content(service.find(up)->id), "from this computer");
  EXPECT_EQ(read_file(local(compared)), "same");
  for (const auto& entry : fs::directory_iterator(home.sync_dir()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".meridpart")) << entry.path();
}

TEST_F(SyncPass, LocalNamesTheAccountCannotTakeEachGetALineAfterTheWork) {
  for (const std::string name : {"back\\slash.txt", "trailing.txt ", "bell\x07.txt",
                                 "csi\u009b.txt", "bad\xff.txt", "Sub\\Dir/inside.txt",
                                 // silent as ever: hidden, partial and fixed ignored names
                                 ".hidden", "x.meridpart", "Thumbs.db", "desktop.ini"})
    write_file(local(name), "x");
  write_file(local("fine.txt"), "fine");
  service.force("upload", {500, R"({"error":"The store is full"})"});

  ASSERT_EQ(pass(), "");
  // The work's own failures come first, so lines that every pass repeats never crowd them out.
  const std::vector<std::string> expected = {
      "fine.txt: The store is full",
      "back\\slash.txt: Not synced because its name holds a backslash",
      "trailing.txt : Not synced because its name begins or ends with white space",
      "bell\x07.txt: Not synced because its name holds a control character",
      "csi\u009b.txt: Not synced because its name holds a control character",
      "bad\ufffd.txt: Not synced because its name is not valid UTF-8",
      "Sub\\Dir: Not synced because its name holds a backslash",
  };
  std::vector<std::string> lines = errors();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), expected.front());
  std::sort(lines.begin() + 1, lines.end());
  std::vector<std::string> rest(expected.begin() + 1, expected.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), rest);
  EXPECT_EQ(cloud::snapshot().message, "Finished with errors");
  EXPECT_EQ(service.nodes().size(), 0u);  // nothing else went up

  // They stay lines of their own once everything else is in step.
  service.clear_faults();
  ASSERT_EQ(pass(), "");
  EXPECT_EQ(errors().size(), expected.size() - 1);
  EXPECT_EQ(cloud::snapshot().message, "Finished with errors");
}

// A file put where a synced folder was: the folder and everything that was in it are gone from
// this computer (below a file nothing exists), so they go to the trash and the file goes up.
TEST_F(SyncPass, AFolderReplacedByAFileOfItsNameIsDeleted) {
  const std::string dir = service.add_folder(std::nullopt, "D");
  service.add_file(dir, "a.txt", "a");
  const std::string sub = service.add_folder(dir, "Sub");
  service.add_file(sub, "b.txt", "b");
  settle();

  fs::remove_all(local("D"));
  write_file(local("D"), "now a file");
  settle();
  EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
  EXPECT_TRUE(service.node(dir)->trashed);
  const auto file = service.find("D");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->kind, "file");
  EXPECT_EQ(service.content(file->id), "now a file");
  EXPECT_EQ(read_file(local("D")), "now a file");
}

// When the folder cannot go to the trash, the user's file stays and the folder waits for its
// name, with an error line; the passes go on.
TEST_F(SyncPass, AFolderThatCannotBeTrashedWaitsBehindTheFile) {
  struct Case {
    const char* what;
    std::function<void(const std::vector<std::string>& ids)> remote_change;
  };
  const Case cases[] = {
      {"read only",
       [&](const std::vector<std::string>& ids) {
         for (const std::string& id : ids) {
           auto node = *service.node(id);
           node.writable = false;
           service.put_node(node);
         }
       }},
      {"changed in the account", [&](const auto& ids) { service.set_content(ids[1], "newer"); }},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("D ") + c.what;
    const std::string dir = service.add_folder(std::nullopt, name);
    const std::vector<std::string> ids{dir, service.add_file(dir, "a.txt", "a")};
    settle();
    fs::remove_all(local(name));
    write_file(local(name), "now a file");
    c.remote_change(ids);
    settle();
    EXPECT_FALSE(service.node(dir)->trashed) << c.what;
    EXPECT_EQ(read_file(local(name)), "now a file") << c.what;
    const auto lines = errors();
    EXPECT_NE(std::ranges::find(lines, name + ": " + cloud::kFileInTheWay), lines.end())
        << c.what << ": " << testing::PrintToString(lines);
  }
}

// A folder put where a synced file was: the file is gone from this computer, so it goes to the
// trash before the new folders go up, and the folder takes its name in the account. A version
// of the file that this computer never saw is first kept beside the folder as a conflict copy.
TEST_F(SyncPass, AFileReplacedByAFolderOfItsNameIsDeleted) {
  struct Case {
    std::string rel;
    std::function<void(const std::string& id)> remote_change;
    std::optional<std::string> copy;  // what the conflict copy holds, when one is kept
    std::string id{};
  };
  const std::string box = service.add_folder(std::nullopt, "Box");
  std::vector<Case> cases{
      {"unchanged", [](const std::string&) {}, std::nullopt},
      {"Box/in a folder", [](const std::string&) {}, std::nullopt},
      {"changed in the account", [&](const std::string& id) { service.set_content(id, "newer"); },
       "newer"},
  };
  for (Case& c : cases) {
    const auto slash = c.rel.find('/');
    c.id = service.add_file(slash == std::string::npos ? std::nullopt : std::optional(box),
                            c.rel.substr(slash == std::string::npos ? 0 : slash + 1), "v1");
  }
  settle();
  for (const Case& c : cases) {
    fs::remove(local(c.rel));
    write_file(local(c.rel + "/inside.txt"), "inside " + c.rel);
    c.remote_change(c.id);
  }
  settle();
  EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_TRUE(service.node(c.id)->trashed);
    const auto folder = service.find(c.rel);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->kind, "folder");
    const auto inside = service.find(c.rel + "/inside.txt");
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(service.content(inside->id), "inside " + c.rel);
    EXPECT_EQ(read_file(local(c.rel + "/inside.txt")), "inside " + c.rel);
    const fs::path copy = local(c.rel + " (meridale)");
    EXPECT_EQ(fs::exists(copy), c.copy.has_value());
    if (c.copy) {
      EXPECT_EQ(read_file(copy), *c.copy);
    }
  }
}

// A file that cannot go to the trash keeps its name: the folder waits, with one error line that
// says why, and the passes go on.
TEST_F(SyncPass, AFileThatCannotBeTrashedLeavesTheFolderWaiting) {
  const std::string file = service.add_file(std::nullopt, "F", "v1");
  settle();
  auto node = *service.node(file);
  node.writable = false;
  service.put_node(node);
  fs::remove(local("F"));
  fs::create_directory(local("F"));
  ASSERT_EQ(pass(), "");
  ASSERT_EQ(pass(), "");
  EXPECT_FALSE(service.node(file)->trashed);
  EXPECT_TRUE(fs::is_directory(local("F")));
  EXPECT_EQ(errors(), std::vector<std::string>{"F: " + std::string(cloud::kFolderInTheWay)});
}

// Without a hash in the tree the file's version is kept as a copy before the file goes; a pass
// whose trash failed leaves that copy, and the next one makes no second.
TEST_F(SyncPass, AFileWithoutAHashReplacedByAFolderIsKeptOnce) {
  const std::string file = service.add_file(std::nullopt, "F", "v1");
  settle();
  auto node = *service.node(file);
  node.sha256.reset();
  service.put_node(node);
  fs::remove(local("F"));
  fs::create_directory(local("F"));
  service.force("delete", {500, R"({"error":"Internal error"})"}, 1);
  ASSERT_EQ(pass(), "");
  settle();
  EXPECT_TRUE(service.node(file)->trashed);
  EXPECT_EQ(read_file(local("F (meridale)")), "v1");
  EXPECT_FALSE(fs::exists(local("F (meridale) 2")));
  const auto folder = service.find("F");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->kind, "folder");
}

// A pass's agreements are committed per step; a crash before a step's commit loses them. The
// next pass makes them again from the unchanged hashes: nothing moves, nothing is copied.
TEST_F(SyncPass, AgreementsLostInACrashAreMadeAgainFromTheHashes) {
  const std::string docs = service.add_folder(std::nullopt, "Docs");
  service.add_file(docs, "down.txt", "from the account");
  write_file(local("up.txt"), "from this computer");
  ASSERT_EQ(pass(), "");
  const auto before = cloud::load_records(cloud::open_db()->get());
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 2u);

  {
    auto db = cloud::open_db();
    ASSERT_EQ(sqlite3_exec(db->get(), "DELETE FROM record", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  cloud::sync_cache::CACHE.update([](auto& cache) { cache.clear(); });  // a new start
  service.clear_requests();
  ASSERT_EQ(pass(), "");
  EXPECT_EQ(service.requests().size(), 1u);  // the tree only
  EXPECT_TRUE(errors().empty());
  const auto after = cloud::load_records(cloud::open_db()->get());
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), before->size());
  for (const auto& [id, r] : *before) {
    ASSERT_TRUE(after->contains(id)) << id;
    EXPECT_EQ(after->at(id).rel_path, r.rel_path);
    EXPECT_EQ(after->at(id).base_sha, r.base_sha);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(home.sync_dir() / "Docs"),
                          fs::directory_iterator()),
            1);  // no conflict copy
}

// A pass that finds nothing changed writes nothing to the store: no row is rewritten, even
// with the same values, also after a start when every file is hashed again.
TEST_F(SyncPass, AnIdlePassWritesNothingToTheStore) {
  const std::string docs = service.add_folder(std::nullopt, "Docs");
  service.add_file(docs, "down.txt", "from the account");
  write_file(local("Notes/up.txt"), "from this computer");
  settle();

  // Every row written, counted by triggers of the test's own beside the store's tables.
  auto db = cloud::open_db();
  ASSERT_TRUE(db.has_value());
  std::string sql = "CREATE TABLE test_writes (n INTEGER); INSERT INTO test_writes VALUES (0);";
  for (const char* table : {"record", "seen"})
    for (const char* change : {"INSERT", "UPDATE", "DELETE"})
      sql += std::string("CREATE TRIGGER test_") + table + "_" + change + " AFTER " + change +
             " ON " + table + " BEGIN UPDATE test_writes SET n = n + 1; END;";
  ASSERT_EQ(sqlite3_exec(db->get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  const auto writes = [&] {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db->get(), "SELECT n FROM test_writes", -1, &stmt, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
  };

  for (bool cache_cold : {false, true}) {
    SCOPED_TRACE(cache_cold ? "after a start: every file hashed again" : "cache warm");
    if (cache_cold) {  // nothing kept in memory or in the store: every file is hashed
      cloud::sync_cache::CACHE.update([](auto& cache) { cache.clear(); });
      ASSERT_EQ(sqlite3_exec(db->get(), "DELETE FROM sync_cache", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    ASSERT_EQ(pass(), "");
    EXPECT_EQ(cloud::work_count::WORK.load(), 0u);
    EXPECT_EQ(writes(), 0);
  }
}

namespace {

// The live files of the account as relative path -> content, built from names and parents.
std::map<std::string, std::string> account_files(const devservice::DevService& service) {
  const std::vector<devservice::Node> nodes = service.nodes();
  std::map<std::string, const devservice::Node*> by_id;
  for (const devservice::Node& node : nodes) by_id[node.id] = &node;
  std::map<std::string, std::string> files;
  for (const devservice::Node& node : nodes) {
    if (node.kind != "file") continue;
    std::string path = node.name;
    for (auto up = node.parent_id; up && by_id.contains(*up); up = by_id[*up]->parent_id)
      path = by_id[*up]->name + "/" + path;
    files[path] = service.content(node.id).value_or("");
  }
  return files;
}

std::map<std::string, std::string> local_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.starts_with("."))
      files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return files;
}

}  // namespace

// A folder renamed here in a pass where it is not one move (a file in it changed, was renamed,
// or came new): the folder is made anew, its files are moved into it one by one, and the old
// folder goes to the trash. The files moved are settled: none goes up again as new, so none
// appears twice in the account, and each keeps its id.
TEST_F(SyncPass, FilesMovedIntoAFolderMadeAnewAreNotSentAgain) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;             // synced first, shallowest first
    std::map<std::string, std::string> files;     // synced first: path -> content
    std::function<void(const fs::path&)> change;  // the user's change here
  };
  const std::vector<std::string> nested{"A", "A/B", "A/B/C", "A/B/C/D", "A/B/C/D/E"};
  std::map<std::string, std::string> nested_files;
  for (const std::string& folder : nested) nested_files[folder + "/f.txt"] = folder;
  const std::vector<Case> cases{
      {"a file edited, the folder renamed",
       {"A"},
       {{"A/a1.txt", "one"}, {"A/a2.txt", "two"}},
       [](const fs::path& sync) {
         write_file(sync / "A/a2.txt", "two, edited");
         fs::rename(sync / "A", sync / "A2");
       }},
      {"a file renamed, the folder renamed",
       {"A"},
       {{"A/a1.txt", "one"}, {"A/a2.txt", "two"}},
       [](const fs::path& sync) {
         fs::rename(sync / "A/a2.txt", sync / "A/a2m2.txt");
         fs::rename(sync / "A", sync / "A5");
       }},
      {"five nested folders, each with a new file, renamed and moved at several levels",
       nested,
       nested_files,
       [](const fs::path& sync) {
         for (const char* folder : {"A", "A/B", "A/B/C", "A/B/C/D", "A/B/C/D/E"})
           write_file(sync / folder / "new.txt", std::string("new in ") + folder);
         fs::rename(sync / "A/B/C/D", sync / "D2");
         fs::rename(sync / "A/B", sync / "B2");
         fs::rename(sync / "A", sync / "A2");
         fs::rename(sync / "D2/E", sync / "B2/E2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& node : service.nodes()) service.remove_node(node.id);
    settle();
    std::map<std::string, std::string> folder_ids;
    for (const std::string& folder : c.folders) {
      const auto parent = cloud::parent_path(folder);
      folder_ids[folder] = service.add_folder(
          parent ? std::optional(folder_ids.at(*parent)) : std::nullopt, cloud::name_of(folder));
    }
    std::map<std::string, std::string> content_ids;  // what each synced file held -> its id
    for (const auto& [path, content] : c.files)
      content_ids[content] = service.add_file(folder_ids.at(*cloud::parent_path(path)),
                                              cloud::name_of(path), content);
    settle();

    c.change(home.sync_dir());
    settle();
    EXPECT_EQ(account_files(service), local_files(home.sync_dir()));
    for (const auto& [path, content] : account_files(service)) {
      EXPECT_EQ(path.find("(this computer"), std::string::npos) << path;
      EXPECT_EQ(path.find("(meridale)"), std::string::npos) << path;
      // A file moved unchanged is the same item of the account, wherever it went.
      if (const auto id = content_ids.find(content); id != content_ids.end()) {
        EXPECT_EQ(service.find(path)->id, id->second) << path;
      }
    }
    EXPECT_TRUE(errors().empty());
  }
}

// Remote moves onto names that other items hold or held: a swap, a chain, a new item under a
// name another one left, and a file moved into a folder beside a file of its name while the
// folder was renamed. Each settles with every file once on both sides and each item kept: no
// copy, nothing sent again. A file waits under a noted name until the one before it has left.
TEST_F(SyncPass, RemoteMovesOntoNamesOthersHoldEndWithoutCopies) {
  using Ids = std::map<std::string, std::string>;  // content -> id
  const auto move = [this](const std::string& id, std::optional<std::string> parent,
                           const std::string& name) {
    devservice::Node node = *service.node(id);
    node.parent_id = std::move(parent);
    node.name = name;
    service.put_node(node);
  };
  struct Case {
    std::string name;
    std::function<void(const Ids&)> change;
    std::function<std::map<std::string, std::string>(const Ids&)> expected;  // path -> content
  };
  const std::vector<Case> cases{
      {"a swap",
       [&](const Ids& ids) {
         move(ids.at("A"), std::nullopt, "b.txt");
         move(ids.at("B"), std::nullopt, "a.txt");
       },
       [](const Ids&) {
         return std::map<std::string, std::string>{{"a.txt", "B"}, {"b.txt", "A"}, {"E/a.txt", "EA"}};
       }},
      {"a chain",
       [&](const Ids& ids) {
         move(ids.at("B"), std::nullopt, "c.txt");
         move(ids.at("A"), std::nullopt, "b.txt");
       },
       [](const Ids&) {
         return std::map<std::string, std::string>{{"b.txt", "A"}, {"c.txt", "B"}, {"E/a.txt", "EA"}};
       }},
      {"a new item under a name another left",
       [&](const Ids& ids) {
         move(ids.at("A"), std::nullopt, "c.txt");
         service.add_file(std::nullopt, "a.txt", "N");
       },
       [](const Ids&) {
         return std::map<std::string, std::string>{
             {"a.txt", "N"}, {"b.txt", "B"}, {"c.txt", "A"}, {"E/a.txt", "EA"}};
       }},
      {"moved beside a file of its name while the folder was renamed",
       [&](const Ids& ids) {
         move(ids.at("A"), ids.at("E"), "a.txt");
         move(ids.at("E"), std::nullopt, "D");
       },
       [](const Ids& ids) {
         return std::map<std::string, std::string>{
             {"b.txt", "B"}, {"D/a.txt", "EA"}, {"D/a (" + ids.at("A") + ").txt", "A"}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& node : service.nodes()) service.remove_node(node.id);
    settle();
    Ids ids;
    ids["E"] = service.add_folder(std::nullopt, "E");
    for (const auto& [name, content] : {std::pair{"a.txt", "A"}, {"b.txt", "B"}})
      ids[content] = service.add_file(std::nullopt, name, content);
    ids["EA"] = service.add_file(ids["E"], "a.txt", "EA");
    settle();

    const size_t items = service.nodes().size();
    c.change(ids);
    const size_t made = service.nodes().size() - items;
    settle();
    EXPECT_EQ(local_files(home.sync_dir()), c.expected(ids));
    EXPECT_EQ(service.nodes().size(), items + made) << "nothing sent up";
    for (const auto& [content, id] : ids)
      EXPECT_TRUE(service.node(id) && !service.node(id)->trashed) << content;
    EXPECT_TRUE(errors().empty());
  }
}
