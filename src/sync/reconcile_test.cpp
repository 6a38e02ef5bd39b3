#include "sync/reconcile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/files.h"
#include "service/download.h"
#include "service/names.h"
#include "service/transport.h"
#include "state/store.h"
#include "tests/support/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using cloud::Record;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* kLinkText = cloud::kBehindLink;

std::string sha(const std::string& content) {
  platform::Sha256 hash;
  hash.update(content);
  return hash.hex_digest();
}

Record agreed(const std::string& rel, const std::string& content) {
  return {rel, sha(content), sha(content), sha(content)};
}

Record frozen(const std::string& rel, const std::string& remote, const std::string& local) {
  return {rel, "conflict", sha(remote), sha(local)};
}

auto fields(const Record& r) { return std::tie(r.rel_path, r.base_sha, r.remote_sha, r.local_sha); }

void set_mtime(const fs::path& path, time_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One pass's working state by hand: the pass's client, token and store connection, over the
// service stand-in, with an empty sync folder and sync cache.
class Reconcile : public testing_support::ServiceFixture {
 protected:
  Reconcile() {
    auto opened = cloud::open_db();
    if (!opened) throw std::runtime_error(opened.error());
    db_ = std::move(*opened);
    pass.saved = cloud::SavedState(db_.get());
    fs::create_directories(home.sync_dir());
    pass.local = cloud::SyncFolder(home.sync_dir());
    cloud::sync_cache::CACHE.update([](auto& cache) { cache.clear(); });
  }

  cloud::RemoteNode remote(const std::string& id) const {
    const auto n = service.node(id);
    cloud::RemoteNode out;
    out.id = n->id;
    out.parent_id = n->parent_id;
    out.name = n->name;
    out.kind = n->kind;
    out.sha256 = n->sha256;
    out.writable = n->writable;
    return out;
  }
  Result<void> reconcile(const std::string& id, const std::string& rel) {
    return cloud::reconcile_remote(pass, remote(id), rel, 3);
  }
  void remember(const std::string& id, const Record& r) {
    ASSERT_TRUE(pass.saved.put_record(id, r));
  }
  // The stored row of an id, checked against the pass's map.
  std::optional<Record> stored(const std::string& id) {
    auto rows = cloud::load_records(db_.get());
    EXPECT_TRUE(rows.has_value());
    const auto row = rows->find(id);
    const std::optional<Record> mapped = pass.saved.record(id);
    EXPECT_EQ(row == rows->end(), !mapped) << id;
    if (row == rows->end()) return std::nullopt;
    if (mapped) {
      EXPECT_EQ(fields(row->second), fields(*mapped)) << id;
    }
    return row->second;
  }
  Record row_of(const std::string& id) { return stored(id).value_or(Record{"(none)", "", "", ""}); }
  // Remote file `name` with `content` below a folder of its own; returns the file's id.
  std::string remote_file(const std::string& folder, const std::string& name,
                          const std::string& content) {
    return service.add_file(service.add_folder(std::nullopt, folder), name, content);
  }
  fs::path at(const std::string& rel) const { return home.sync_dir() / rel; }
  size_t sent(const char* action) const { return service.requests(action).size(); }
  std::optional<std::string> remote_content(const std::string& path) const {
    const auto node = service.find(path);
    if (!node) return std::nullopt;
    return service.content(node->id);
  }

  platform::HttpClient client = cloud::http_client();
  // The folder icon plays no part here: the pass shows the status record alone.
  cloud::PassState pass{.client = client,
                        .report = cloud::status_only_report(),
                        .token = token(),
                        .saved = cloud::SavedState(),
                        .sync_dir = home.sync_dir()};

 private:
  cloud::Db db_;
};

TEST(ReadOnly, WordsInAnyCaseButNotHyphenated) {
  EXPECT_TRUE(cloud::is_read_only("This folder is read only"));
  EXPECT_TRUE(cloud::is_read_only("READ ONLY"));
  EXPECT_TRUE(cloud::is_read_only("Shared: Read Only."));
  EXPECT_FALSE(cloud::is_read_only("This file is read-only"));
  EXPECT_FALSE(cloud::is_read_only("readonly"));
  EXPECT_FALSE(cloud::is_read_only(""));
}

// A refused trash carries its kind beside the service's text, which stays as it came.
TEST_F(Reconcile, TrashRefusalsCarryTheirKind) {
  struct Case {
    std::string refusal;
    cloud::FailureKind kind;
  };
  const Case cases[] = {
      {"This folder is Read Only", cloud::FailureKind::read_only},
      {"This file is read-only", cloud::FailureKind::other},
      {"Server busy", cloud::FailureKind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    const std::string id = remote_file("t", "a.txt", "v1");
    service.force("delete", {403, R"({"error":")" + c.refusal + R"("})"}, 1);
    const auto sent = cloud::trash_item(pass, id);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, c.kind);
    EXPECT_EQ(sent.error().text, c.refusal);
  }
  EXPECT_TRUE(cloud::trash_item(pass, remote_file("u", "b.txt", "v1")).has_value());
}

// Every outcome of the decision for a remote file with a local file at its path.
TEST_F(Reconcile, DecisionTable) {
  struct Row {
    const char* what;
    std::string local, remote;
    std::function<std::optional<Record>(const std::string& rel)> record;
    bool tree_has_hash;
    // expected
    std::string local_after, remote_after;
    std::function<Record(const std::string& rel)> record_after;
    size_t downloads, replaces;
    bool both_kept;  // a conflict copy with the remote version, an upload with the local one
  };
  auto none = [](const std::string&) { return std::optional<Record>(); };
  auto agreed_on = [](std::string c) {
    return [c](const std::string& rel) { return agreed(rel, c); };
  };
  auto frozen_on = [](std::string r, std::string l) {
    return [r, l](const std::string& rel) { return frozen(rel, r, l); };
  };
  const Row rows[] = {
      {"equal contents", "same", "same", none, true,
       "same", "same", agreed_on("same"), 0, 0, false},
      {"ends a frozen conflict", "same", "same", frozen_on("same", "old"), true,
       "same", "same", agreed_on("same"), 0, 0, false},
      {"frozen: new hashes, no transfer", "local2", "remote", frozen_on("remote", "local"), true,
       "local2", "remote", frozen_on("remote", "local2"), 0, 0, false},
      {"local change goes up", "local", "base", agreed_on("base"), true,
       "local", "local", agreed_on("local"), 0, 1, false},
      {"remote change comes down", "base", "remote", agreed_on("base"), true,
       "remote", "remote", agreed_on("remote"), 1, 0, false},
      {"both as recorded", "local", "remote",
       [](const std::string& rel) { return Record{rel, "b", sha("remote"), sha("local")}; }, true,
       "local", "remote",
       [](const std::string& rel) { return Record{rel, "b", sha("remote"), sha("local")}; }, 0, 0,
       false},
      {"both changed", "local", "remote", agreed_on("base"), true,
       "local", "remote", frozen_on("remote", "local"), 1, 0, true},
      {"no record", "local", "remote", none, true,
       "local", "remote", frozen_on("remote", "local"), 1, 0, true},
      {"no remote hash, same content", "same", "same", none, false,
       "same", "same", agreed_on("same"), 1, 0, false},
      {"no remote hash, other content", "local", "remote", none, false,
       "local", "remote", frozen_on("remote", "local"), 2, 0, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = "row" + std::to_string(++n), rel = folder + "/doc.txt";
    // Each row stands alone: a copy kept by an earlier row of the same content would be reused.
    std::vector<std::string> holds;
    for (const auto& [key, r] : pass.saved.records())
      if (key.starts_with("hold:")) holds.push_back(key);
    for (const auto& key : holds) ASSERT_TRUE(pass.saved.forget(key));
    const std::string id = remote_file(folder, "doc.txt", row.remote);
    if (!row.tree_has_hash) {
      auto node = *service.node(id);
      node.sha256.reset();
      service.put_node(node);
    }
    write_file(at(rel), row.local);
    if (auto r = row.record(rel)) remember(id, *r);
    service.clear_requests();

    ASSERT_TRUE(reconcile(id, rel));
    EXPECT_EQ(read_file(at(rel)), row.local_after);
    EXPECT_EQ(service.content(id), row.remote_after);
    const auto record = stored(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(fields(*record), fields(row.record_after(rel)));
    EXPECT_EQ(sent("download"), row.downloads);
    EXPECT_EQ(sent("replace"), row.replaces);
    EXPECT_FALSE(fs::exists(at(rel + ".meridpart")));
    const std::string copy = folder + "/doc (meridale).txt";
    EXPECT_EQ(fs::exists(at(copy)), row.both_kept);
    EXPECT_EQ(remote_content(folder + "/doc (this computer).txt"),
              row.both_kept ? std::optional(row.local) : std::nullopt);
    if (row.both_kept) {
      EXPECT_EQ(read_file(at(copy)), row.remote);
      const auto hold = stored("hold:" + sha(row.remote));
      ASSERT_TRUE(hold);
      EXPECT_EQ(fields(*hold), fields(agreed(copy, row.remote)));
    }
  }
}

// A record of another path: the local file follows a remote move only while it holds what was
// agreed; otherwise the record says nothing about what lies at the new path.
TEST_F(Reconcile, RemoteMove) {
  struct Case {
    const char* what;
    std::string old_local;                 // at the recorded path
    std::optional<std::string> new_local;  // already at the new path
    std::string old_after, new_after;      // "" = nothing there
    size_t downloads, replaces;
  };
  const Case cases[] = {
      {"unchanged file moves", "v1", std::nullopt, "", "v1", 0, 0},
      {"changed file stays, new name downloaded", "edited", std::nullopt, "edited", "v1", 1, 0},
      // An unrelated local file at the new path is neither sent over the remote file nor
      // replaced: both versions are kept.
      {"unrelated file at the new path", "edited", "unrelated", "edited", "unrelated", 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "move" + std::to_string(++n);
    const std::string old_rel = folder + "/old.txt", new_rel = folder + "/sub/dir/new.txt";
    const std::string id = remote_file(folder, "new.txt", "v1");
    remember(id, agreed(old_rel, "v1"));
    write_file(at(old_rel), c.old_local);
    if (c.new_local) write_file(at(new_rel), *c.new_local);
    pass.local_files = {old_rel};
    if (c.new_local) pass.local_files.push_back(new_rel);
    service.clear_requests();

    ASSERT_TRUE(reconcile(id, new_rel));
    EXPECT_EQ(fs::exists(at(old_rel)), !c.old_after.empty());
    if (!c.old_after.empty()) {
      EXPECT_EQ(read_file(at(old_rel)), c.old_after);
    }
    EXPECT_EQ(read_file(at(new_rel)), c.new_after);
    EXPECT_EQ(sent("download"), c.downloads);
    EXPECT_EQ(sent("replace"), c.replaces);
    EXPECT_EQ(service.content(id), "v1");
    EXPECT_EQ(row_of(id).rel_path, new_rel);
    // The walk's list names the moved file where it now lies.
    EXPECT_EQ(std::ranges::count(pass.local_files, old_rel), c.old_after.empty() ? 0 : 1);
    EXPECT_EQ(fs::exists(at(folder + "/sub/dir/new (meridale).txt")), c.new_local.has_value());
  }
}

// After an agreement an untouched file is neither read nor sent; any change of its time, even
// within the same millisecond, makes it looked at again, and so does another file put in its
// place with the same time and size (a file system whose clock moves in ticks gives files
// written within one tick one time).
TEST_F(Reconcile, FastPathKeysOnTheFileItsNanosecondsAndSize) {
  const std::string id = remote_file("fast", "a.txt", "v1");
  const std::string rel = "fast/a.txt";
  write_file(at(rel), "v1");
  set_mtime(at(rel), 1'700'000'000, 100);
  // Only a file that changed in an earlier tick of the file clock than its hash is remembered.
  const int64_t changed = platform::identity_of(at(rel))->ctime_ns;
  while (platform::file_clock_ns() <= changed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(reconcile(id, rel));
  ASSERT_TRUE(cloud::cached_sync(id));

  // Same size, same time: taken for the agreed version without a read (a read would send it).
  write_file(at(rel), "v2");
  set_mtime(at(rel), 1'700'000'000, 100);
  service.clear_requests();
  ASSERT_TRUE(reconcile(id, rel));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(fields(row_of(id)), fields(agreed(rel, "v1")));

  set_mtime(at(rel), 1'700'000'000, 200);
  ASSERT_TRUE(reconcile(id, rel));
  EXPECT_EQ(sent("replace"), 1u);
  EXPECT_EQ(service.content(id), "v2");

  write_file(at("fast/other"), "v3");
  set_mtime(at("fast/other"), 1'700'000'000, 200);
  fs::rename(at("fast/other"), at(rel));
  ASSERT_TRUE(reconcile(id, rel));
  EXPECT_EQ(sent("replace"), 2u);
  EXPECT_EQ(service.content(id), "v3");
}

// No local file: a deletion made here, or the remote file brought back.
TEST_F(Reconcile, LocalDeletion) {
  struct Case {
    const char* what;
    bool writable = true;
    std::optional<std::string> refusal = std::nullopt;  // the trash request's error text
    bool frozen_record = false;
    bool remote_changed = false;  // the account holds a newer version than the record
    bool settled = false;         // held back by the move settlement
    // expected
    std::optional<std::string> error = std::nullopt;
    bool trashed = false;
  };
  const Case cases[] = {
      {.what = "deleted here: trashed", .trashed = true},
      {.what = "frozen conflict deleted here: trashed", .frozen_record = true, .trashed = true},
      {.what = "not writable: back", .writable = false},
      {.what = "refused as Read Only: back", .refusal = "This folder is Read Only"},
      {.what = "refused as READ ONLY: back", .refusal = "READ ONLY"},
      {.what = "refused as read-only: error", .refusal = "This file is read-only",
       .error = "This file is read-only"},
      {.what = "newer remote version: back", .remote_changed = true},
      {.what = "held back by the move settlement: back", .settled = true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "del" + std::to_string(++n), rel = folder + "/a.txt";
    const std::string id = remote_file(folder, "a.txt", c.remote_changed ? "v2" : "v1");
    auto node = *service.node(id);
    node.writable = c.writable;
    service.put_node(node);
    remember(id, c.frozen_record ? frozen(rel, "v1", "mine") : agreed(rel, "v1"));
    if (c.settled) pass.settled_ids.insert(id);
    if (c.refusal) service.force("delete", {403, R"({"error":")" + *c.refusal + R"("})"}, 1);
    service.clear_requests();

    const auto result = reconcile(id, rel);
    EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error()), c.error);
    EXPECT_EQ(sent("delete"), c.writable && !c.remote_changed && !c.settled ? 1u : 0u);
    EXPECT_EQ(service.node(id)->trashed, c.trashed);
    if (c.trashed || c.error) {
      EXPECT_FALSE(fs::exists(at(rel)));
      EXPECT_EQ(sent("download"), 0u);
      EXPECT_EQ(stored(id).has_value(), c.error.has_value());
    } else {
      EXPECT_EQ(read_file(at(rel)), *service.content(id));
      EXPECT_EQ(fields(row_of(id)), fields(agreed(rel, *service.content(id))));
    }
  }
}

TEST_F(Reconcile, ConflictCopyNames) {
  struct Case {
    std::string folder;  // "" = the top level of the account
    std::string name;
    std::vector<std::string> taken;
    std::string copy;    // "" = every name taken
  };
  std::vector<std::string> all_report;
  all_report.push_back("report (meridale).txt");
  for (int i = 2; i <= 99; ++i)
    all_report.push_back("report (meridale) " + std::to_string(i) + ".txt");
  const std::vector<std::string> but_last(all_report.begin(), all_report.end() - 1);
  const Case cases[] = {
      {"", "report.txt", {}, "report (meridale).txt"},
      {"c2", "report.txt", {"report (meridale).txt"}, "report (meridale) 2.txt"},
      {"c3", "report.txt", but_last, "report (meridale) 99.txt"},
      {"c4", "report.txt", all_report, ""},
      {"c5", "Makefile", {}, "Makefile (meridale)"},
      {"c6", "Makefile", {"Makefile (meridale)"}, "Makefile (meridale) 2"},
      {"c7", "a.b c", {"a.b c (meridale)"}, "a 2.b c (meridale)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.name);
    const std::string prefix = c.folder.empty() ? "" : c.folder + "/";
    const std::string remote_version = "remote " + c.folder;  // no copy of it is kept yet
    const std::string id = c.folder.empty()
                               ? service.add_file(std::nullopt, c.name, remote_version)
                               : remote_file(c.folder, c.name, remote_version);
    write_file(at(prefix + c.name), "local");
    for (const auto& t : c.taken) write_file(at(prefix + t), "earlier copy");
    service.clear_requests();

    const auto result = reconcile(id, prefix + c.name);
    for (const auto& t : c.taken) EXPECT_EQ(read_file(at(prefix + t)), "earlier copy");
    EXPECT_EQ(read_file(at(prefix + c.name)), "local");
    if (c.copy.empty()) {
      EXPECT_EQ(result, std::unexpected(std::string("Every name for the conflict copy is taken")));
      EXPECT_TRUE(service.requests().empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(at(prefix + c.copy)), remote_version);
    // The local version went up into the file's own remote folder.
    const std::string upload = cloud::note_name(c.name, "this computer");
    EXPECT_EQ(remote_content(prefix + upload), "local");
    EXPECT_EQ(service.find(prefix + upload)->parent_id, service.node(id)->parent_id);
  }
}

// The upload of the local version stays in the account: the next pass brings it down beside the
// conflicted file instead of taking it for a deletion made here.
TEST_F(Reconcile, UploadedLocalVersionComesDownNextPass) {
  const std::string id = remote_file("up", "doc.txt", "remote");
  write_file(at("up/doc.txt"), "local");
  ASSERT_TRUE(reconcile(id, "up/doc.txt"));
  const auto upload = service.find("up/doc (this computer).txt");
  ASSERT_TRUE(upload);
  ASSERT_TRUE(pass.paths.id_at("up/doc (this computer).txt"));
  EXPECT_EQ(*pass.paths.id_at("up/doc (this computer).txt"), upload->id);

  service.clear_requests();
  ASSERT_TRUE(reconcile(upload->id, "up/doc (this computer).txt"));
  EXPECT_EQ(sent("delete"), 0u);
  EXPECT_EQ(read_file(at("up/doc (this computer).txt")), "local");
  ASSERT_TRUE(reconcile(upload->id, "up/doc (this computer).txt"));
  EXPECT_EQ(sent("download"), 1u);  // and then it rests
}

// A remote version kept once is not fetched into a second copy when the conflict is handled
// again (here after its upload failed), and a copy never lands on a name taken meanwhile.
TEST_F(Reconcile, ConflictCopiesAreReusedAndNeverReplaceAFile) {
  const std::string id = remote_file("keep", "doc.txt", "remote");
  write_file(at("keep/doc.txt"), "local");
  service.force("upload", {500, R"({"error":"Try later"})"}, 1);
  EXPECT_EQ(reconcile(id, "keep/doc.txt"), std::unexpected(std::string("Try later")));
  EXPECT_EQ(read_file(at("keep/doc (meridale).txt")), "remote");
  EXPECT_FALSE(stored(id));

  service.clear_requests();
  ASSERT_TRUE(reconcile(id, "keep/doc.txt"));
  EXPECT_EQ(sent("download"), 0u);
  EXPECT_FALSE(fs::exists(at("keep/doc (meridale) 2.txt")));
  EXPECT_EQ(row_of(id).base_sha, "conflict");

  // A file created at the chosen copy name while the remote version downloads is kept.
  const std::string other = remote_file("race", "doc.txt", "remote too");
  write_file(at("race/doc.txt"), "local");
  service.on_transfer([&](const devservice::Transfer& t) {
    if (t.point == devservice::TransferPoint::DownloadHead)
      write_file(at("race/doc (meridale).txt"), "made by the user");
  });
  EXPECT_EQ(reconcile(other, "race/doc.txt"), std::unexpected(std::string(cloud::kTargetChanged)));
  service.clear_faults();
  EXPECT_EQ(read_file(at("race/doc (meridale).txt")), "made by the user");
  EXPECT_FALSE(fs::exists(at("race/doc (meridale).txt.meridpart")));
  EXPECT_FALSE(service.find("race/doc (this computer).txt"));
}

// A local file edited while its remote change downloads keeps the edit.
TEST_F(Reconcile, DownloadDroppedWhenTheLocalFileChangesMeanwhile) {
  const std::string id = remote_file("edit", "a.txt", "remote v2");
  remember(id, agreed("edit/a.txt", "v1"));
  write_file(at("edit/a.txt"), "v1");
  service.on_transfer([&](const devservice::Transfer& t) {
    if (t.point == devservice::TransferPoint::DownloadHead)
      write_file(at("edit/a.txt"), "v1 + edit");
  });
  EXPECT_EQ(reconcile(id, "edit/a.txt"), std::unexpected(std::string(cloud::kTargetChanged)));
  service.clear_faults();
  EXPECT_EQ(read_file(at("edit/a.txt")), "v1 + edit");
  EXPECT_EQ(fields(row_of(id)), fields(agreed("edit/a.txt", "v1")));
}

// Nothing is read, written or sent through a symbolic link inside the sync folder.
TEST_F(Reconcile, SymbolicLinksAreNeverFollowed) {
  const fs::path outside = home.path() / "outside";
  write_file(outside / "secret.txt", "secret");

  // A link at the file's own path: its target would otherwise be read and sent up as a local
  // change.
  const std::string a = remote_file("l1", "a.txt", "v1");
  remember(a, Record{"l1/a.txt", "v1", sha("v1"), sha("other")});
  fs::create_directories(at("l1"));
  fs::create_symlink(outside / "secret.txt", at("l1/a.txt"));
  // A linked folder on the way: the download would otherwise land outside the sync folder.
  const std::string b = service.add_file(service.add_folder(std::nullopt, "l2"), "b.txt", "v1");
  fs::create_symlink(outside, at("l2"));
  // A recorded old path through a linked folder: the file there would otherwise be moved in.
  // The item comes down from the account at its new place instead.
  const std::string c = service.add_file(std::nullopt, "moved.txt", "account's");
  remember(c, agreed("l3/secret.txt", "secret"));
  fs::create_symlink(outside, at("l3"));
  service.clear_requests();

  EXPECT_EQ(reconcile(a, "l1/a.txt"), std::unexpected(std::string(kLinkText)));
  EXPECT_EQ(reconcile(b, "l2/b.txt"), std::unexpected(std::string(kLinkText)));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(reconcile(c, "moved.txt").has_value());
  EXPECT_EQ(read_file(at("moved.txt")), "account's");
  EXPECT_EQ(service.content(a), "v1");
  EXPECT_TRUE(fs::is_symlink(at("l1/a.txt")));
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "b.txt"));
}

// Only "does not exist" counts as missing; an entry that cannot be looked at, or is no regular
// file, is the file's error and nothing is trashed, replaced or read.
TEST_F(Reconcile, UnreadableLocalEntriesAreErrors) {
  // A name longer than the system allows cannot be looked up: not a local deletion.
  const std::string long_name(300, 'n');
  const std::string a = service.add_file(std::nullopt, long_name, "v1");
  remember(a, agreed(long_name, "v1"));
  EXPECT_EQ(reconcile(a, long_name), std::unexpected(std::string("File name too long")));

  // A pipe at the file's path would block a read for ever; a folder cannot be hashed.
  const std::string b = remote_file("p", "pipe", "v1");
  fs::create_directories(at("p"));
  ASSERT_EQ(mkfifo(at("p/pipe").c_str(), 0600), 0);
  EXPECT_EQ(reconcile(b, "p/pipe"), std::unexpected(std::string("Not a regular file")));
  const std::string c = remote_file("d", "dir", "v1");
  fs::create_directories(at("d/dir"));
  EXPECT_EQ(reconcile(c, "d/dir"), std::unexpected(std::string(cloud::kFolderInTheWay)));

  EXPECT_EQ(sent("delete") + sent("download") + sent("upload"), 0u);
  EXPECT_FALSE(service.node(a)->trashed);
}

}  // namespace
