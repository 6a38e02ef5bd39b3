/*
 * Runs the move settling against a test account, a real store and a real sync folder, and checks
 * that the four places a move shows up in agree: the account, the saved rows, the pass's maps and
 * the disk. Most cases fill the account, call sync_all to reach the state of a finished pass,
 * change one side, and then call start_pass, which takes its snapshot of the tree, the rows and
 * the local walk. A change that settling should see as a move must therefore come before
 * start_pass, while a trigger or a vanished file comes after it. The step under test is called
 * directly, so no later step of a pass hides or repairs its result.
 */
#include "sync/moves.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "service/download.h"
#include "service/transport.h"
#include "state/status.h"
#include "state/store.h"
#include "sync/paths.h"
#include "tests/support/service_fixture.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Bodies are compared as whole strings, so the key order here is part of what the tests expect. An
// empty parent_id stands for the account's top level. Values go in without JSON escaping, so names
// with quotes or backslashes don't fit here.
std::string rename_body(const std::string& id, const std::string& name,
                        const std::string& parent_id) {
  return R"({"action":"rename","id":")" + id + R"(","name":")" + name + R"(","parentId":")" +
         parent_id + R"("})";
}

// The pass's path of an id, and the id at a path ("" for none).
std::string path_of(const cloud::PassState& pass, const std::string& id) {
  const std::string* path = pass.paths.path_of(id);
  return path ? *path : "";
}
std::string id_at(const cloud::PassState& pass, const std::string& path) {
  const std::string* id = pass.paths.id_at(path);
  return id ? *id : "";
}

// The account, the store and the sync folder of one pass, built the way the pass builds them.
class Moves : public testing_support::ServiceFixture {
 protected:
  Moves() {
    // A failure throws because a constructor can't use gtest's fatal assertions. The store must be
    // open before reset(), which deletes rows through db_.
    auto opened = cloud::open_db();
    if (!opened) throw std::runtime_error(opened.error());
    db_ = std::move(*opened);
    reset();
  }

  // An empty account, store, sync folder and status, for each case of a table.
  void reset() {
    fs::remove_all(sync());
    fs::create_directories(sync());
    for (const auto& n : service.nodes()) service.remove_node(n.id);
    exec("DELETE FROM seen; DELETE FROM record");
    // The whole status is replaced, so done and error lines of one table case can't satisfy or
    // break the expectations of the next.
    cloud::patch_status([](cloud::DesktopStatus& s) { s = cloud::DesktopStatus{}; });
    cloud::work_count::WORK = 0;
  }

  fs::path sync() const { return home.sync_dir(); }

  // Puts every remote item into the sync folder and the store, as a finished pass leaves them.
  void sync_all() {
    // Visiting order doesn't matter: create_directories makes missing parents and accepts folders
    // that exist already, and write_file makes the folders above a file.
    const auto nodes = tree();
    for (const auto& [id, rel] : cloud::build_paths(nodes)) {
      const auto node = *service.node(id);
      cloud::save_seen(db_.get(), id, rel, node.kind);
      if (node.kind == "folder") {
        fs::create_directories(sync() / rel);
        continue;
      }
      write_file(sync() / rel, *service.content(id));
      // The three hashes are equal, which is a file in full agreement: local, base and remote
      // content are the same. Tests that need a difference make it afterwards.
      cloud::save_record(db_.get(), id, rel, *node.sha256, *node.sha256, *node.sha256);
    }
  }

  // Renames and/or moves a remote item, as another device would.
  void move_remote(const std::string& id, std::optional<std::string> parent, std::string name) {
    // The node keeps its id and everything else but parent and name, and neither the store nor the
    // sync folder is touched. That gap between the tree and the saved path is what settling has to
    // recognise as a move.
    auto node = *service.node(id);
    node.parent_id = std::move(parent);
    node.name = std::move(name);
    service.put_node(node);
  }

  cloud::PassState& start_pass() {
    // The pass points into nodes_, and emplace below destroys the pass before it. A reference
    // returned by an earlier start_pass is therefore dead once this is called again, so table
    // cases take a new one each time round.
    nodes_ = tree();
    pass_.emplace(cloud::PassState{.client = client_,
                                   .report = cloud::status_only_report(),
                                   .token = token(),
                                   .saved = cloud::SavedState(db_.get()),
                                   .sync_dir = sync()});
    cloud::PassState& p = *pass_;
    p.nodes = &nodes_;
    EXPECT_TRUE(p.saved.load().has_value());
    // The saved paths can be read only after load() has filled the maps. They go into build_paths
    // along with the tree, so the new paths are built knowing where the items were last seen.
    cloud::PathMap seen;
    for (const auto& [id, s] : p.saved.seen()) seen[id] = s.rel_path;
    p.paths = cloud::PathIndex(cloud::build_paths(nodes_, seen));
    // The local lists are fixed here. A file removed later stays listed, which is how a test gets
    // a file that the walk saw but that can't be read.
    EXPECT_TRUE(p.local.walk("", p.local_folders, p.local_files).has_value());
    // Cleared last, so rename_bodies() holds just what the step under test sends.
    service.clear_requests();
    return p;
  }

  // The saved path of an id, read back from the store: seen row, then record row ("" for none).
  std::string seen_at(const std::string& id) {
    // Read from the store and not from pass.saved, so that a move written to the maps alone, or to
    // the rows alone, shows up when a test checks both.
    const auto seen = cloud::load_seen(db_.get());
    return seen.value().contains(id) ? seen->at(id).rel_path : "";
  }
  std::string record_at(const std::string& id) {
    const auto records = cloud::load_records(db_.get());
    return records.value().contains(id) ? records->at(id).rel_path : "";
  }

  std::vector<std::string> rename_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : service.requests("rename")) bodies.push_back(r.body);
    return bodies;
  }

  void exec(const std::string& sql) {
    // A fatal assertion in a helper leaves the helper but not the test that called it, so after a
    // failed statement the test runs on with the failure recorded.
    ASSERT_EQ(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_.get());
  }

  cloud::DesktopStatus status() const { return cloud::snapshot(); }

 private:
  std::vector<cloud::RemoteNode> tree() const {
    std::vector<cloud::RemoteNode> nodes;
    for (const auto& n : service.nodes()) {
      // Fields not copied here keep the defaults of RemoteNode, so a test that depends on another
      // one has to add it.
      cloud::RemoteNode r;
      r.id = n.id;
      r.parent_id = n.parent_id;
      r.name = n.name;
      r.kind = n.kind;
      r.size = n.size;
      r.sha256 = n.sha256;
      nodes.push_back(std::move(r));
    }
    return nodes;
  }

  platform::HttpClient client_ = cloud::http_client();
  cloud::Db db_;
  std::vector<cloud::RemoteNode> nodes_;
  // Declared last and so destroyed first, while the database connection and the nodes it refers to
  // still exist.
  std::optional<cloud::PassState> pass_;
};

// ---- remote folder moves, mirrored in the sync folder ----

TEST_F(Moves, RemoteFolderRenameMovesTheLocalFolderAndEverySavedPathBelowIt) {
  const auto photos = service.add_folder(std::nullopt, "Photos");
  const auto year = service.add_folder(photos, "2024");
  const auto jpg = service.add_file(year, "a.jpg", "jpeg");
  // This name starts with "Photos" but is no path under it. A rewrite by bare string prefix would
  // turn "Photos 2/x" into "Pictures 2/x"; the checks on photos2 and x below catch that.
  const auto photos2 = service.add_folder(std::nullopt, "Photos 2");
  const auto x = service.add_file(photos2, "x", "x");
  sync_all();
  move_remote(photos, std::nullopt, "Pictures");

  auto& pass = start_pass();
  ASSERT_TRUE(cloud::settle_renames(pass).has_value());

  EXPECT_EQ(read_file(sync() / "Pictures/2024/a.jpg"), "jpeg");
  EXPECT_FALSE(fs::exists(sync() / "Photos"));
  EXPECT_EQ(seen_at(photos), "Pictures");
  EXPECT_EQ(seen_at(year), "Pictures/2024");  // moved with its parent, then passed over
  EXPECT_EQ(seen_at(jpg), "Pictures/2024/a.jpg");
  EXPECT_EQ(record_at(jpg), "Pictures/2024/a.jpg");
  EXPECT_EQ(pass.saved.records().at(jpg).rel_path, "Pictures/2024/a.jpg");
  EXPECT_EQ(seen_at(photos2), "Photos 2");
  EXPECT_EQ(seen_at(x), "Photos 2/x");
  EXPECT_EQ(record_at(x), "Photos 2/x");
  // Later steps of the pass find every listed item at its new place.
  EXPECT_THAT(pass.local_folders, Contains("Pictures/2024"));
  EXPECT_THAT(pass.local_files, Contains("Pictures/2024/a.jpg"));
  EXPECT_THAT(pass.local_files, Contains("Photos 2/x"));
  // Checks the lists against the disk, so an old entry such as "Photos/2024" left beside the new
  // one fails here even though the new one is present.
  for (const auto& rel : pass.local_folders) EXPECT_TRUE(fs::is_directory(sync() / rel)) << rel;
  for (const auto& rel : pass.local_files) EXPECT_TRUE(fs::is_regular_file(sync() / rel)) << rel;

  // One line for the moved folder and none for the year folder that went with it. No rename is
  // sent either, since the account already has the new name.
  EXPECT_THAT(status().done, ElementsAre("Pictures"));
  EXPECT_THAT(rename_bodies(), IsEmpty());
  EXPECT_THAT(pass.settled_ids, IsEmpty());
}

TEST_F(Moves, RemoteMoveIntoAFolderMissingLocallyCreatesItFirst) {
  const auto photos = service.add_folder(std::nullopt, "Photos");
  const auto jpg = service.add_file(photos, "a.jpg", "jpeg");
  sync_all();
  // Added after sync_all, so the folder has no saved row and nothing on disk. The move has to make
  // "Archive" itself, because a rename into a missing parent fails.
  const auto archive = service.add_folder(std::nullopt, "Archive");
  move_remote(photos, archive, "Photos");

  auto& pass = start_pass();
  ASSERT_TRUE(cloud::settle_renames(pass).has_value());

  EXPECT_EQ(read_file(sync() / "Archive/Photos/a.jpg"), "jpeg");
  EXPECT_EQ(seen_at(jpg), "Archive/Photos/a.jpg");
  EXPECT_THAT(status().done, ElementsAre("Photos"));
}

// A folder the user made at the new place, that no item lies at, is merged with: what the old
// place holds moves in beside the user's files, so nothing goes up under a name the account
// has taken.
TEST_F(Moves, RemoteRenameOntoAFolderOfNoItemMergesTheTwo) {
  const auto photos = service.add_folder(std::nullopt, "Photos");
  const auto jpg = service.add_file(photos, "a.jpg", "jpeg");
  sync_all();
  move_remote(photos, std::nullopt, "Pictures");
  // Written after sync_all and unknown to the account, so no item is placed at this file and the
  // folder around it is plainly the user's. The merge has to keep it beside a.jpg.
  write_file(sync() / "Pictures" / "mine.txt", "mine");

  auto& pass = start_pass();
  ASSERT_TRUE(cloud::settle_renames(pass).has_value());

  EXPECT_EQ(read_file(sync() / "Pictures/a.jpg"), "jpeg");
  EXPECT_EQ(read_file(sync() / "Pictures/mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(sync() / "Photos"));
  EXPECT_EQ(seen_at(photos), "Pictures");
  EXPECT_EQ(seen_at(jpg), "Pictures/a.jpg");
  EXPECT_THAT(status().errors, IsEmpty());
}

// A taken name is no failure: settling succeeds, writes no line, and leaves the folder and its
// saved path at "Photos", so the difference is still there for a later pass.
TEST_F(Moves, RemoteRenameOntoATakenNameMovesNothing) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"file", [](const fs::path& at) { write_file(at, "mine"); }},
      {"dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    reset();
    const auto photos = service.add_folder(std::nullopt, "Photos");
    service.add_file(photos, "a.jpg", "jpeg");
    sync_all();
    move_remote(photos, std::nullopt, "Pictures");
    make(sync() / "Pictures");

    auto& pass = start_pass();
    ASSERT_TRUE(cloud::settle_renames(pass).has_value());

    EXPECT_EQ(read_file(sync() / "Photos/a.jpg"), "jpeg");
    EXPECT_EQ(seen_at(photos), "Photos");
    // fs::exists follows links and says false for a dangling one, so the link has to be asked for
    // separately. The same trap applies to the code under test: a check through the link would
    // take the name for free.
    EXPECT_TRUE(fs::is_symlink(sync() / "Pictures") || fs::exists(sync() / "Pictures"));
    EXPECT_THAT(status().done, IsEmpty());
    EXPECT_THAT(status().errors, IsEmpty());
  }
}

// Calls SyncFolder directly, past the check for a free place that a caller makes first, to show
// that the move itself refuses. A taken place is the value false, not an error.
TEST_F(Moves, LocalFolderMoveNeverReplacesWhatAppearedAtTheNewPlace) {
  // The caller looked and found the place free; these appear before the rename runs.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"empty folder", [](const fs::path& at) { fs::create_directories(at); }},
      {"link", [](const fs::path& at) { fs::create_symlink("elsewhere", at); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(sync());
    write_file(sync() / "Photos/a.jpg", "jpeg");
    make(sync() / "Pictures");
    struct stat before, after;
    // Uses lstat so that in the link case the link itself is identified and not its target, which
    // doesn't exist.
    ASSERT_EQ(::lstat((sync() / "Pictures").c_str(), &before), 0);

    auto moved = cloud::SyncFolder(sync()).move_folder("Photos", "Pictures");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_FALSE(*moved);
    EXPECT_EQ(read_file(sync() / "Photos/a.jpg"), "jpeg");
    ASSERT_EQ(::lstat((sync() / "Pictures").c_str(), &after), 0);
    // Existence alone proves too little: a plain POSIX rename replaces an empty folder without
    // complaint, and something would still be at "Pictures". An unchanged inode number shows it is
    // the same folder or link as before.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  // "Photos" is still here because the last case was refused. This is the counterpart: with a free
  // place the move returns true, and makes the missing parent "New" on the way.
  auto moved = cloud::SyncFolder(sync()).move_folder("Photos", "New/Pictures");
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(read_file(sync() / "New/Pictures/a.jpg"), "jpeg");
}

TEST_F(Moves, NothingIsMovedThroughASymbolicLink) {
  const fs::path outside = home.path() / "outside";
  struct Case {
    std::string what;
    std::function<void()> arrange;  // after the first sync
    std::string unmoved;            // the saved path that must stay
  };
  // Filled anew for each case and captured by reference, so an arrange function sees the ids of
  // the current round and not the empty strings present when the table is built.
  std::string photos, sub;
  const std::vector<Case> cases = {
      {"the new place lies behind a link",
       [&] {
         const auto archive = service.add_folder(std::nullopt, "Archive");
         fs::create_directories(outside);
         fs::create_directory_symlink(outside, sync() / "Archive");
         move_remote(photos, archive, "Photos");
       },
       "Photos"},
      {"the old place lies behind a link",
       [&] {
         fs::create_directories(outside);
         fs::rename(sync() / "Photos", outside / "Photos");
         fs::create_directory_symlink(outside / "Photos", sync() / "Photos");
         move_remote(sub, photos, "Sub2");
       },
       "Photos/Sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // This folder lies beyond the sync folder, so reset() doesn't clear it, and files from one
    // case would change the next one's starting point.
    fs::remove_all(outside);
    photos = service.add_folder(std::nullopt, "Photos");
    sub = service.add_folder(photos, "Sub");
    service.add_file(sub, "a.jpg", "jpeg");
    sync_all();
    c.arrange();
    // False in the first case, where a move through the link would make the file appear outside,
    // and true in the second, where it would make the file disappear. Comparing before with after
    // covers both.
    const auto outside_before = fs::exists(outside / "Photos/Sub/a.jpg");

    auto& pass = start_pass();
    ASSERT_TRUE(cloud::settle_renames(pass).has_value());

    EXPECT_EQ(fs::exists(outside / "Photos/Sub/a.jpg"), outside_before);
    EXPECT_FALSE(fs::exists(outside / "Photos/Sub2"));
    EXPECT_EQ(seen_at(c.unmoved == "Photos" ? photos : sub), c.unmoved);
    EXPECT_THAT(status().done, IsEmpty());
  }
}

// ---- local folder moves, sent to the account ----

TEST_F(Moves, LocalFolderRenameAtTheTopLevelIsOneRequest) {
  const auto work = service.add_folder(std::nullopt, "Work");
  const auto sub = service.add_folder(work, "sub");
  const auto a = service.add_file(work, "a.txt", "a");
  const auto b = service.add_file(sub, "b.txt", "b");
  sync_all();
  fs::rename(sync() / "Work", sync() / "Jobs");

  auto& pass = start_pass();
  ASSERT_TRUE(cloud::settle_renames(pass).has_value());

  EXPECT_THAT(rename_bodies(), ElementsAre(rename_body(work, "Jobs", "")));
  // One request is enough because the account keeps children by parent id: renaming "Work" changes
  // the path of b.txt without touching its node. The local rows hold full paths, so those below
  // the folder need rewriting one by one.
  EXPECT_EQ(service.find("Jobs/sub/b.txt")->id, b);
  EXPECT_EQ(seen_at(work), "Jobs");
  EXPECT_EQ(seen_at(sub), "Jobs/sub");
  EXPECT_EQ(record_at(a), "Jobs/a.txt");
  EXPECT_EQ(record_at(b), "Jobs/sub/b.txt");
  EXPECT_EQ(path_of(pass, b), "Jobs/sub/b.txt");
  EXPECT_EQ(id_at(pass, "Jobs/sub"), sub);
  // Old paths must leave the index as well. The upload step skips a path the index knows, so a
  // leftover "Work/a.txt" would keep a new file made there from going up.
  EXPECT_FALSE(pass.paths.has_path("Work"));
  EXPECT_FALSE(pass.paths.has_path("Work/a.txt"));
  EXPECT_THAT(status().done, ElementsAre("Jobs"));
  EXPECT_THAT(pass.settled_ids, IsEmpty());
}

TEST_F(Moves, LocalFolderMoveIntoAKnownFolderNamesItsParent) {
  const auto old = service.add_folder(std::nullopt, "Old");
  const auto work = service.add_folder(std::nullopt, "Work");
  service.add_file(work, "a.txt", "a");
  sync_all();
  fs::rename(sync() / "Work", sync() / "Old/Work");

  auto& pass = start_pass();
  ASSERT_TRUE(cloud::settle_renames(pass).has_value());

  // The body carries the name even though only the parent changed, and the parent goes as its id,
  // which is why the new parent must be known to the account.
  EXPECT_THAT(rename_bodies(), ElementsAre(rename_body(work, "Work", old)));
  EXPECT_EQ(seen_at(work), "Old/Work");
}

// In this table `held` tells whether the folder's id ends up in settled_ids. A held id is passed
// over when local deletions are collected, so the folder isn't trashed while its new place is
// uncertain. One that isn't held matched nothing, and the pass goes on to see a missing folder and
// a new one.
TEST_F(Moves, LocalFolderChangesThatAreNoMoveSendNothing) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    bool held;
  };
  const auto copy = [](const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
  };
  const std::vector<Case> cases = {
      {"moved into a new local folder",
       [](const fs::path& s) {
         // "New" has no id in the account yet, so there is no parent to name in a request. The
         // move is recognised but has to wait, hence held.
         fs::create_directories(s / "New");
         fs::rename(s / "Work", s / "New/Work");
       },
       true},
      {"renamed and given one more file",
       [](const fs::path& s) {
         fs::rename(s / "Work", s / "Jobs");
         // The new folder has the children a.txt, b.txt and c.txt against the saved a.txt and
         // b.txt. The sets differ, so it is no match.
         write_file(s / "Jobs/c.txt", "c");
       },
       false},
      {"renamed, a child name changed in case",
       [](const fs::path& s) {
         fs::rename(s / "Work", s / "Jobs");
         fs::rename(s / "Jobs/a.txt", s / "Jobs/A.txt");
       },
       false},
      {"two unknown folders with the same names",
       [&](const fs::path& s) {
         // "Jobs" and "Jobs2" both have the saved names and contents, so nothing tells which one
         // is the moved folder. Picking either could be wrong, so the item is held.
         copy(s / "Work", s / "Jobs");
         fs::rename(s / "Work", s / "Jobs2");
       },
       true},
      // Same names, other content: not the same folder, whatever its shape.
      {"renamed, a file's content differs",
       [](const fs::path& s) {
         fs::rename(s / "Work", s / "Jobs");
         write_file(s / "Jobs/a.txt", "not a");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const auto work = service.add_folder(std::nullopt, "Work");
    service.add_file(work, "a.txt", "a");
    service.add_file(work, "b.txt", "b");
    sync_all();
    c.change(sync());

    auto& pass = start_pass();
    ASSERT_TRUE(cloud::settle_renames(pass).has_value());

    EXPECT_THAT(rename_bodies(), IsEmpty());
    EXPECT_EQ(pass.settled_ids.contains(work), c.held);
    EXPECT_EQ(seen_at(work), "Work");
    EXPECT_EQ(service.node(work)->name, "Work");
    EXPECT_THAT(status().errors, IsEmpty());
  }
}

// One refusal must not end the pass. The single forced reply is used up by the rename of "Work",
// as the error line for "Jobs" shows, and the rename of "Home" then goes through.
TEST_F(Moves, RefusedRenameIsAnErrorLineAndHeldWhileOtherMovesGoOn) {
  const auto work = service.add_folder(std::nullopt, "Work");
  service.add_file(work, "a.txt", "a");
  const auto house = service.add_folder(std::nullopt, "Home");
  service.add_file(house, "b.txt", "b");
  sync_all();
  fs::rename(sync() / "Work", sync() / "Jobs");
  fs::rename(sync() / "Home", sync() / "House");
  service.force("rename", {409, R"({"error":"That name is taken"})"}, 1);

  auto& pass = start_pass();
  ASSERT_TRUE(cloud::settle_renames(pass).has_value());

  EXPECT_THAT(status().errors, ElementsAre("Jobs: That name is taken"));
  // Held because "Work" is gone from the disk while its saved path still names it. Without this
  // the deletion step could take it for a folder the user removed.
  EXPECT_THAT(pass.settled_ids, ElementsAre(work));
  EXPECT_EQ(seen_at(work), "Work");
  EXPECT_EQ(seen_at(house), "House");
  EXPECT_EQ(service.node(house)->name, "House");
  EXPECT_THAT(status().done, ElementsAre("House"));
}

TEST_F(Moves, MirroredMoveWhoseSavedPathsCannotBeRewrittenIsUndone) {
  const auto work = service.add_folder(std::nullopt, "Work");
  const auto a = service.add_file(work, "a.txt", "a");
  const auto b = service.add_file(work, "b.txt", "b");
  sync_all();
  move_remote(work, std::nullopt, "Jobs");
  auto& pass = start_pass();
  // A temporary trigger belongs to the connection that made it, and the pass writes through this
  // same one. It refuses just the row of b.txt, so other rows may already have been changed when
  // the error comes, and the checks below show whether they were rolled back.
  exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON record WHEN NEW.rel_path = 'Jobs/b.txt' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto settled = cloud::settle_renames(pass);
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(settled.error(), "refused");

  // Neither the rows nor the maps are left half moved, and the folder is where they say.
  const std::vector<std::pair<std::string, std::string>> saved = {
      {work, "Work"}, {a, "Work/a.txt"}, {b, "Work/b.txt"}};
  for (const auto& [id, rel] : saved) {
    EXPECT_EQ(seen_at(id), rel);
    EXPECT_EQ(pass.saved.seen().at(id).rel_path, rel);
  }
  EXPECT_EQ(record_at(a), "Work/a.txt");
  EXPECT_EQ(pass.saved.records().at(a).rel_path, "Work/a.txt");
  // The folder had to be moved back as well. Rows saying "Work" with the files in "Jobs" would
  // look to the next pass like a change made by the user.
  EXPECT_EQ(read_file(sync() / "Work/a.txt"), "a");
  EXPECT_FALSE(fs::exists(sync() / "Jobs"));
}

// ---- file moves ----

TEST_F(Moves, FileMovedUnchangedIsOneRenameAndKeepsItsHashes) {
  const auto docs = service.add_folder(std::nullopt, "Docs");
  const auto a = service.add_file(std::nullopt, "a.txt", "alpha");
  sync_all();
  fs::rename(sync() / "a.txt", sync() / "Docs/a.txt");

  auto& pass = start_pass();
  // A copy, not a reference, since settling changes the map entry it comes from.
  const cloud::Record before = pass.saved.records().at(a);
  ASSERT_TRUE(cloud::settle_file_renames(pass).has_value());

  EXPECT_THAT(rename_bodies(), ElementsAre(rename_body(a, "a.txt", docs)));
  // Kept in a named variable because `records` refers into it.
  const auto loaded = cloud::load_records(pass.saved.db());
  const auto& records = loaded.value();
  EXPECT_EQ(records.at(a).rel_path, "Docs/a.txt");
  // The content didn't change, so the hashes agreed on earlier still hold and only the path of the
  // record moves.
  EXPECT_EQ(records.at(a).local_sha, before.local_sha);
  EXPECT_EQ(records.at(a).base_sha, before.base_sha);
  EXPECT_EQ(seen_at(a), "Docs/a.txt");
  EXPECT_EQ(id_at(pass, "Docs/a.txt"), a);
  EXPECT_FALSE(pass.paths.has_path("a.txt"));
  EXPECT_EQ(path_of(pass, a), "Docs/a.txt");
  EXPECT_EQ(pass.saved.seen().at(a).rel_path, "Docs/a.txt");
  EXPECT_THAT(status().done, ElementsAre("a.txt"));
  EXPECT_THAT(pass.settled_ids, IsEmpty());
}

// As with folders, `held` separates a move that can't be sent yet from no move at all. The edited
// file "beta" matches no saved hash, so nothing is held. With a copy, b.txt and c.txt both hold
// "alpha" and the choice is open. In "New" the parent has no id.
TEST_F(Moves, FileChangesThatAreNoMoveSendNothing) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    bool held;
  };
  const std::vector<Case> cases = {
      {"renamed and edited",
       [](const fs::path& s) {
         fs::rename(s / "a.txt", s / "b.txt");
         write_file(s / "b.txt", "beta");
       },
       false},
      {"moved, plus a copy",
       [](const fs::path& s) {
         fs::rename(s / "a.txt", s / "b.txt");
         fs::copy_file(s / "b.txt", s / "c.txt");
       },
       true},
      {"moved into a new local folder",
       [](const fs::path& s) {
         fs::create_directories(s / "New");
         fs::rename(s / "a.txt", s / "New/a.txt");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const auto a = service.add_file(std::nullopt, "a.txt", "alpha");
    sync_all();
    c.change(sync());

    auto& pass = start_pass();
    ASSERT_TRUE(cloud::settle_file_renames(pass).has_value());

    EXPECT_THAT(rename_bodies(), IsEmpty());
    EXPECT_EQ(pass.settled_ids.contains(a), c.held);
    EXPECT_EQ(record_at(a), "a.txt");
    EXPECT_THAT(status().errors, IsEmpty());
  }
}

// A file that can't be hashed might be the new place of any file still missing, so those are held.
// Here a.txt has no match and stays held, while c.txt is found by content at "Docs/c.txt" and is
// settled as usual.
TEST_F(Moves, UnreadableFileIsAnErrorLineAndHoldsEveryMissingFile) {
  service.add_folder(std::nullopt, "Docs");
  const auto a = service.add_file(std::nullopt, "a.txt", "alpha");
  const auto c = service.add_file(std::nullopt, "c.txt", "gamma");
  sync_all();
  fs::rename(sync() / "a.txt", sync() / "x.bin");  // where a.txt went, unreadable below
  fs::rename(sync() / "c.txt", sync() / "Docs/c.txt");

  auto& pass = start_pass();
  // Removed after the walk, so x.bin is still listed but can't be opened when its turn to be
  // hashed comes.
  fs::remove(sync() / "x.bin");
  ASSERT_TRUE(cloud::settle_file_renames(pass).has_value());

  EXPECT_THAT(status().errors, ElementsAre("x.bin: No such file or directory"));
  EXPECT_EQ(record_at(c), "Docs/c.txt");  // the readable move still went through
  EXPECT_TRUE(pass.settled_ids.contains(a));
  EXPECT_FALSE(pass.settled_ids.contains(c));
}

// A file move changes a seen row and a record row. The trigger refuses the seen row; were the two
// written separately, the record could already say "Docs/a.txt" while the seen row still said
// "a.txt".
TEST_F(Moves, FileMoveRowsAreWrittenTogether) {
  service.add_folder(std::nullopt, "Docs");
  const auto a = service.add_file(std::nullopt, "a.txt", "alpha");
  sync_all();
  fs::rename(sync() / "a.txt", sync() / "Docs/a.txt");
  auto& pass = start_pass();
  exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON seen "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto settled = cloud::settle_file_renames(pass);
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(settled.error(), "refused");
  EXPECT_EQ(record_at(a), "a.txt");
  EXPECT_EQ(seen_at(a), "a.txt");
}

// "Work" itself gives no name, b.txt lies one level too deep, "Work 2" merely starts with the same
// letters, and "work" differs in case. The repeated "Work/a.txt" falls together in the set,
// leaving a.txt and sub.
TEST(NamesUnder, ImmediateChildrenOnlyComparedExactly) {
  const std::vector<std::string> paths = {"Work", "Work/a.txt", "Work/sub", "Work/sub/b.txt",
                                          "Work 2/c.txt", "work/d.txt", "Work/a.txt"};
  EXPECT_EQ(cloud::names_under(paths, "Work"), (std::set<std::string>{"a.txt", "sub"}));
  // An empty folder name gives no names, although the list has the top-level entry "Work": it
  // doesn't stand for the top of the sync folder here.
  EXPECT_THAT(cloud::names_under(paths, ""), IsEmpty());
}

}  // namespace
