// Change requests whose reply is lost: the service made the change and the connection broke
// before the answer. The pass leaves the item alone; the next tree tells what happened.
#include "sync/unknown_outcomes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/remote_items.h"
#include "service/transport.h"
#include "service/upload.h"
#include "state/status.h"
#include "sync/pass.h"
#include "tests/support/service_fixture.h"
#include "tests/support/settle.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

struct LostReplyCase {
  std::string name;
  std::string action;                           // the request whose reply is lost
  std::map<std::string, std::string> synced;    // made in the account and synced first
  std::function<void(const fs::path&)> change;  // the user's change here
  std::map<std::string, std::string> expected;  // here at the end, as here() lists it
};

class LostReply : public testing_support::ServiceFixture {
 protected:
  // One case on an emptied account and sync folder: synced, changed here, one pass with the
  // reply of the case's request lost, then passes until the sync settles.
  void play(const LostReplyCase& c, bool cut) {
    for (const auto& node : service.nodes()) service.remove_node(node.id);
    settle();
    ASSERT_TRUE(here().empty());
    make_synced(c.synced);
    const std::set<std::string> ids_before = ids(account());

    c.change(home.sync_dir());
    if (cut) {
      service.drop_connection(c.action, true, 1);
    } else {
      service.malform(c.action, devservice::Malformed::DuplicateKey, 1);
    }
    service.clear_requests();
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(requests().size(), 2u) << testing::PrintToString(requests());
    service.clear_faults();
    settle();

    EXPECT_EQ(here(), c.expected);
    // The account holds the same, and only a new item here is a new item there: a renamed one
    // is the same item under its new name.
    const auto now = account();
    std::map<std::string, std::string> expected_account;
    for (const auto& [path, content] : c.expected) {
      const auto item = now.find(path);
      expected_account[path] = item == now.end() ? "(missing)" : item->second;
    }
    EXPECT_EQ(now, expected_account);
    for (const std::string& id : ids(now)) {
      if (!ids_before.contains(id)) {
        EXPECT_TRUE(c.action == "mkdir" || c.action == "upload") << "a new item " << id;
      }
    }
    EXPECT_TRUE(cloud::snapshot().errors.empty())
        << testing::PrintToString(cloud::snapshot().errors);
  }

  // Files at "path" or "folder/path" made in the account (each folder once) and synced.
  void make_synced(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> folders;
    for (const auto& [path, content] : files) {
      std::optional<std::string> parent;
      if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
        const std::string folder = path.substr(0, slash);
        if (!folders.contains(folder)) folders[folder] = service.add_folder(std::nullopt, folder);
        parent = folders[folder];
      }
      service.add_file(parent, fs::path(path).filename().string(), content);
    }
    settle();
  }

  // The ids of the items account() lists.
  static std::set<std::string> ids(const std::map<std::string, std::string>& items) {
    std::set<std::string> out;
    for (const auto& [path, item] : items) out.insert(item.substr(0, item.find('=')));
    return out;
  }

  fs::path local(const std::string& rel) const { return home.sync_dir() / rel; }

  std::string pass() {
    auto done = cloud::run_sync();
    return done ? "" : done.error();
  }
  void settle() {
    testing_support::settle([this] { return pass(); });
  }

  // The live items of the account as "path" (folders end in "/") -> id, with a file's content
  // after "=".
  std::map<std::string, std::string> account() const {
    const auto nodes = service.nodes();
    std::map<std::string, const devservice::Node*> by_id;
    for (const auto& node : nodes) by_id[node.id] = &node;
    std::map<std::string, std::string> items;
    for (const auto& node : nodes) {
      std::string path = node.name;
      for (auto up = node.parent_id; up && by_id.contains(*up); up = by_id[*up]->parent_id)
        path = by_id[*up]->name + "/" + path;
      if (node.kind == "folder") {
        items[path + "/"] = node.id;
      } else {
        items[path] = node.id + "=" + service.content(node.id).value_or("");
      }
    }
    return items;
  }

  // The sync folder as "path" (folders end in "/") -> content.
  std::map<std::string, std::string> here() const {
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(home.sync_dir())) {
      const std::string rel = fs::relative(entry.path(), home.sync_dir()).string();
      if (entry.path().filename().string().starts_with(".")) continue;
      items[entry.is_directory() ? rel + "/" : rel] =
          entry.is_directory() ? "" : read_file(entry.path());
    }
    return items;
  }

  // The requests of the last pass, as "action" or "action name".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& request : service.requests()) {
      std::string line = request.action;
      if (const auto* name = request.field("name")) line += " " + name->value;
      out.push_back(line);
    }
    return out;
  }
};

}  // namespace

// One case per kind of change request. The service makes the change and the connection is cut
// before the answer, or the answer says yes in a form that cannot be read; the pass that sent it
// does nothing more about the item (no other request but the tree), and the passes after it end
// with exactly what the user did: the same items under the names the user gave, with nothing
// sent twice and no copy.
TEST_F(LostReply, TheNextTreeTellsWhatHappened) {
  const std::vector<LostReplyCase> cases{
      {"a new folder", "mkdir", {},
       [](const fs::path& sync) { write_file(sync / "N/f.txt", "f"); },
       {{"N/", ""}, {"N/f.txt", "f"}}},
      {"a file renamed", "rename", {{"s1.txt", "s"}},
       [](const fs::path& sync) { fs::rename(sync / "s1.txt", sync / "s1-renamed.txt"); },
       {{"s1-renamed.txt", "s"}}},
      {"a folder renamed", "rename", {{"D/x.txt", "x"}},
       [](const fs::path& sync) { fs::rename(sync / "D", sync / "E"); },
       {{"E/", ""}, {"E/x.txt", "x"}}},
      {"a file moved into another folder", "rename", {{"D/x.txt", "x"}, {"F/y.txt", "y"}},
       [](const fs::path& sync) { fs::rename(sync / "D/x.txt", sync / "F/x.txt"); },
       {{"D/", ""}, {"F/", ""}, {"F/x.txt", "x"}, {"F/y.txt", "y"}}},
      {"a file edited", "replace", {{"r.txt", "old"}},
       [](const fs::path& sync) { write_file(sync / "r.txt", "new"); },
       {{"r.txt", "new"}}},
      {"a new file", "upload", {},
       [](const fs::path& sync) { write_file(sync / "u.txt", "u"); },
       {{"u.txt", "u"}}},
      {"a file deleted", "delete", {{"t.txt", "t"}, {"keep.txt", "k"}},
       [](const fs::path& sync) { fs::remove(sync / "t.txt"); },
       {{"keep.txt", "k"}}},
      {"a folder deleted", "delete", {{"T/t.txt", "t"}, {"keep.txt", "k"}},
       [](const fs::path& sync) { fs::remove_all(sync / "T"); },
       {{"keep.txt", "k"}}},
  };
  for (const LostReplyCase& c : cases) {
    for (const bool cut : {true, false}) {
      SCOPED_TRACE(c.name + (cut ? ", reply cut" : ", reply unreadable"));
      play(c, cut);
    }
  }
}

// Only a failure in which the service did not say no leaves the outcome unknown.
TEST_F(LostReply, AChangeIsOfUnknownOutcomeWhenTheServiceDidNotSayNo) {
  struct Case {
    std::string name;
    std::function<void()> fault;
    bool unknown;
  };
  const std::vector<Case> cases{
      {"refused", [&] { service.force("rename", {409, R"({"error":"Taken"})"}, 1); }, false},
      {"refused without a text of its own",
       [&] { service.force("rename", {502, "<html>Bad gateway</html>", "text/html"}, 1); }, false},
      {"carried out, reply cut", [&] { service.drop_connection("rename", true, 1); }, true},
      {"not carried out, reply cut", [&] { service.drop_connection("rename", false, 1); }, true},
      {"carried out, reply unreadable",
       [&] { service.malform("rename", devservice::Malformed::ByteOrderMark, 1); }, true},
  };
  const std::string id = service.add_file(std::nullopt, "s1.txt", "s");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = cloud::http_client();
    ASSERT_TRUE(cloud::get(client, token(), {}, std::chrono::seconds(5)));  // a reply came before
    c.fault();
    const cloud::SentChange sent(client);
    EXPECT_FALSE(cloud::rename_remote(client, token(), id, c.name, std::nullopt));
    EXPECT_EQ(sent.outcome_unknown(), c.unknown);
    service.clear_faults();
  }
  // Nothing sent at all: the file to send could not be opened.
  auto client = cloud::http_client();
  ASSERT_TRUE(cloud::get(client, token(), {}, std::chrono::seconds(5)));
  const cloud::SentChange sent(client);
  EXPECT_FALSE(
      cloud::upload_new(client, token(), std::nullopt, home.path() / "none", "none", true));
  EXPECT_FALSE(sent.outcome_unknown());
}
