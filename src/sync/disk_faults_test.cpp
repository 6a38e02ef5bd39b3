// Whole passes over a sync folder whose disk fails one chosen call, or changes under the pass
// just before it: whatever fails, every version of every file is still somewhere (on this
// computer or in the account), and the failure is told as a clear line or the pass's error.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "service/download.h"
#include "state/status.h"
#include "sync/local_fs.h"
#include "sync/pass.h"
#include "sync/pass_report.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/service_fixture.h"
#include "tests/support/settle.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FaultyDisk;
using testing_support::read_file;
using testing_support::write_file;
using Call = FaultyDisk::Call;

std::string errno_line(const std::string& name, int err) {
  return name + ": " + std::strerror(err);
}

class DiskFaults : public testing_support::ServiceFixture {
 public:
  std::vector<std::string> meanwhile;  // contents written by the test during the faulty pass

  devservice::DevService& remote() { return service; }
  fs::path local(const std::string& rel) const { return home.sync_dir() / rel; }
  fs::path outside(const std::string& rel) const { return home.path() / "outside" / rel; }

  std::string pass(cloud::Disk& disk = cloud::system_disk()) {
    auto done = cloud::run_sync(cloud::status_only_report(), disk);
    return done ? "" : done.error();
  }
  void settle() {
    testing_support::settle([this] { return pass(); });
  }

  // Every content held by a file anywhere in the home folder (the sync folder, and the place
  // a test moved things to) or by a remote file, live or (`trash`) in the trash. Partial
  // downloads keep no version.
  std::multiset<std::string> versions(bool trash) const {
    std::multiset<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (entry.is_regular_file() && !entry.is_symlink() &&
          !entry.path().native().ends_with(".meridpart"))
        found.insert(read_file(entry.path()));
    }
    for (const auto& node : service.nodes())
      if (node.kind == "file") found.insert(service.content(node.id).value_or(""));
    if (trash)
      for (const auto& item : service.trash()) found.insert(service.content(item.id).value_or(""));
    return found;
  }

  // A link at `rel` to a folder outside that holds "a.txt" of its own.
  void link_outside(const std::string& rel) {
    write_file(outside("target/a.txt"), "outside");
    fs::create_directory_symlink(outside("target"), local(rel));
  }
  // The folder `rel` replaced by such a link; the real folder goes outside too, whole.
  void swap_in_link(const std::string& rel) {
    fs::create_directories(outside(""));
    fs::rename(local(rel), outside("moved"));
    link_outside(rel);
  }
 protected:
  // Nothing was written, made or removed through a link: the folder a link leads to holds
  // only what the test put there, and a folder moved out of the sync folder keeps no partial
  // file of a download begun in it.
  void expect_outside_untouched() const {
    if (fs::exists(outside("moved"))) {
      for (const auto& entry : fs::recursive_directory_iterator(outside("moved"))) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".meridpart")) << entry.path();
      }
    }
    if (!fs::exists(outside("target"))) return;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside("target")))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read_file(outside("target/a.txt")), "outside");
  }
};

// One fault against one operation of the engine.
struct Row {
  std::string what;
  // Makes the change that the faulty pass acts on, after a first pass synced "Docs/a.txt"
  // ("v1") and "Photos/p.jpg" ("photo"); answers the versions that must survive.
  std::function<std::vector<std::string>(DiskFaults&)> arrange;
  FaultyDisk::Call call;
  std::string at;  // a piece of the name the call gets
  int err;
  std::function<void(DiskFaults&)> before;  // the change made just before the call
  std::string pass_error;                   // the pass's own error; empty: it ends normally
  std::string line;                         // an error line it shows; empty: none expected
};

std::vector<std::string> remote_folder_move(DiskFaults& t) {
  auto node = *t.remote().find("Photos");
  node.name = "Pictures";
  t.remote().put_node(node);
  return {"photo", "v1"};
}

std::vector<std::string> remote_change(DiskFaults& t) {
  t.remote().set_content(t.remote().find("Docs/a.txt")->id, "v2");
  return {"v2"};  // v1 may go: it was the agreed version, replaced by the newer one
}

std::vector<std::string> new_remote_file(DiskFaults& t) {
  t.remote().add_file(t.remote().find("Docs")->id, "b.txt", "new");
  return {"new", "v1"};
}

std::vector<std::string> local_change(DiskFaults& t) {
  write_file(t.local("Docs/a.txt"), "edited");
  return {"edited", "v1"};
}

std::vector<std::string> changed_on_both_sides(DiskFaults& t) {
  t.remote().set_content(t.remote().find("Docs/a.txt")->id, "there");
  write_file(t.local("Docs/a.txt"), "here");
  return {"here", "there"};
}

std::vector<std::string> remote_deletion(DiskFaults& t) {
  write_file(t.local("Docs/keep.txt"), "unsynced");  // keeps the folder from going
  t.remote().remove_node(t.remote().find("Docs/a.txt")->id);
  return {"unsynced"};
}

std::vector<std::string> local_deletion(DiskFaults& t) {
  fs::remove(t.local("Docs/a.txt"));
  return {"v1"};  // only in the account now: never trashed on a guess
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

const std::string kCopy = "a (meridale).txt";

std::vector<Row> rows() {
  const auto taken = [](const std::string& rel, const std::string& content) {
    return [=](DiskFaults& t) {
      write_file(t.local(rel), content);
      t.meanwhile.push_back(content);  // a version like any other: it must not be lost
    };
  };
  return {
      // A remote folder move mirrored here.
      {"folder move across devices", remote_folder_move, Call::rename, "Photos\nPictures", EXDEV,
       {}, std::strerror(EXDEV), ""},
      {"folder move, disk error", remote_folder_move, Call::rename, "Photos\nPictures", EIO, {},
       std::strerror(EIO), ""},
      {"folder move, no rename without replacing", remote_folder_move, Call::rename,
       "Photos\nPictures", EINVAL, {}, "", ""},
      {"folder move, no renameat2", remote_folder_move, Call::rename, "Photos\nPictures", ENOSYS,
       {}, "", ""},
      {"folder move, new place taken meanwhile", remote_folder_move, Call::rename,
       "Photos\nPictures", 0, taken("Pictures/other.txt", "someone's"), "", ""},
      {"folder move, link made at the new place meanwhile", remote_folder_move, Call::rename,
       "Photos\nPictures", 0, [](DiskFaults& t) { t.link_outside("Pictures"); }, "",
       "p.jpg: " + std::string(cloud::kBehindLink)},
      // A download over the agreed version, and one where nothing was.
      {"download, disk full", remote_change, Call::open, "a.txt.meridpart", ENOSPC, {}, "",
       errno_line("a.txt", ENOSPC)},
      {"download, disk error at the rename", remote_change, Call::rename, "a.txt.meridpart\n",
       EIO, {}, "", errno_line("a.txt", EIO)},
      {"download, file changed meanwhile", remote_change, Call::rename, "a.txt.meridpart\n", 0,
       taken("Docs/a.txt", "edited here"), "",
       "a.txt: " + std::string(cloud::kTargetChanged)},
      {"download, link swapped in for its folder", remote_change, Call::open, "a.txt.meridpart",
       0, [](DiskFaults& t) { t.swap_in_link("Docs"); }, "",
       "a.txt: " + std::string(cloud::kBehindLink)},
      {"new download, name taken meanwhile", new_remote_file, Call::rename, "b.txt.meridpart\n",
       0, taken("Docs/b.txt", "mine"), "", "b.txt: " + std::string(cloud::kTargetChanged)},
      {"new download, no rename without replacing", new_remote_file, Call::rename,
       "b.txt.meridpart\n", EINVAL, {}, "", ""},
      {"new download, link swapped in for its folder", new_remote_file, Call::open,
       "b.txt.meridpart", 0, [](DiskFaults& t) { t.swap_in_link("Docs"); }, "",
       "b.txt: " + std::string(cloud::kBehindLink)},
      // A local change sent up: read only through the sync folder, never through a link that
      // took its folder's place after the file was hashed.
      {"upload, link swapped in after hashing", local_change, Call::read, "", 0,
       [](DiskFaults& t) { t.swap_in_link("Docs"); }, "",
       "a.txt: " + std::string(cloud::kBehindLink)},
      // The remote version kept as a conflict copy beside the local one.
      {"conflict copy, disk full", changed_on_both_sides, Call::open, kCopy + ".meridpart",
       ENOSPC, {}, "", errno_line("a.txt", ENOSPC)},
      {"conflict copy, name taken meanwhile", changed_on_both_sides, Call::rename,
       "\n" + kCopy, 0, taken("Docs/" + kCopy, "someone's"), "",
       "a.txt: " + std::string(cloud::kTargetChanged)},
      {"conflict copy, across devices", changed_on_both_sides, Call::rename, "\n" + kCopy, EXDEV,
       {}, "", errno_line("a.txt", EXDEV)},
      {"conflict copy, local version unreadable", changed_on_both_sides, Call::read, "", EIO, {},
       "", errno_line("a.txt", EIO)},
      // The local copy of a remote deletion removed, and a local deletion sent.
      {"removal after a remote deletion, disk error", remote_deletion, Call::unlink, "a.txt", EIO,
       {}, "", errno_line("a.txt", EIO)},
      {"removal after a remote deletion, link swapped in", remote_deletion, Call::stat, "a.txt",
       0, [](DiskFaults& t) { t.swap_in_link("Docs"); }, "",
       "a.txt: " + std::string(cloud::kBehindLink)},
      {"local deletion, place unreadable", local_deletion, Call::stat, "a.txt", EIO, {}, "",
       errno_line("a.txt", EIO)},
      {"local deletion, folder unlistable", local_deletion, Call::list, "", EIO, {},
       std::strerror(EIO), ""},
  };
}

class DiskFaultTable : public DiskFaults, public testing::WithParamInterface<Row> {};

TEST_P(DiskFaultTable, NothingIsLostAndTheFailureIsTold) {
  const Row& row = GetParam();
  service.add_file(service.add_folder(std::nullopt, "Docs"), "a.txt", "v1");
  service.add_file(service.add_folder(std::nullopt, "Photos"), "p.jpg", "photo");
  settle();
  std::vector<std::string> kept = row.arrange(*this);

  FaultyDisk disk;
  disk.add({row.call, row.at, row.err, row.before ? [&] { row.before(*this); }
                                                  : std::function<void()>()});
  EXPECT_EQ(pass(disk), row.pass_error);
  EXPECT_GT(disk.hits(0), 0) << "the fault was never met";
  kept.insert(kept.end(), meanwhile.begin(), meanwhile.end());
  const std::vector<std::string> lines = cloud::snapshot().errors;
  if (!row.line.empty()) {
    EXPECT_NE(std::ranges::find(lines, row.line), lines.end()) << testing::PrintToString(lines);
  }
  const auto after_fault = versions(false);  // nothing trashed on a guess either
  for (const std::string& version : kept) EXPECT_TRUE(after_fault.contains(version)) << version;
  expect_outside_untouched();
  for (const auto& node : service.nodes())  // nothing read behind a link went up
    EXPECT_NE(service.content(node.id).value_or(""), "outside") << node.name;

  // Once the disk behaves, passes settle and still lose nothing (a deletion made here is sent).
  settle();
  const auto settled = versions(true);
  for (const std::string& version : kept) EXPECT_TRUE(settled.contains(version)) << version;
  expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaultTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (char c : info.param.what)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
