// The stand-in service's own rules, seen through plain HTTP the way a client sees them.
#include "devservice/devservice.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devservice/codec.h"

namespace devservice {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A GET names its action in the query and a POST in its JSON body or form fields. A GET without an
// action reads the tree, and a form without one uploads a new file.
constexpr char kEndpoint[] = "/api/desktop.php";
const Account kAnn{"Ann@Example.com", "secret pw", "Ann", "Pro"};

// One reply, copied out of the HTTP library's result. A status of -1 means that no whole reply
// came, as when the service drops the connection; the tests of cut replies compare with it.
struct Got {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // Parsing with exceptions off turns a body that is not JSON into a discarded value. error() then
  // finds no object and returns "-" instead of throwing in the middle of a test.
  json js() const { return json::parse(body, nullptr, false); }
  // The library's header map compares names without regard to case, so "x-content-sha256" finds
  // the header however the service spells it. A missing header gives nullopt, which is different
  // from one sent with an empty value.
  std::optional<std::string> header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::nullopt : std::optional(found->second);
  }
  // The "-" stands for a reply without an error text. Tests of refusals expect anything but "-",
  // which checks that the service gave a reason without fixing its wording.
  std::string error() const {
    json j = js();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"] : "-";
  }
};

// A form field: name, value, and for the file part its file name.
struct Field {
  // An empty filename makes an ordinary form field. form() gives a content type just to fields
  // with a file name, so an upload without one would not go out as a file part.
  std::string name, value, filename = {};
};

// Runs one service on an ephemeral port for the length of a test, already signed in as Ann. Each
// helper makes a new client, so each request has a connection of its own; the test of kept-open
// connections therefore does without this class. Tests change state directly through `svc` and
// look at the result over HTTP, or the other way round.
class Service {
 public:
  // The token comes from mint_token(), not from a login request, so the request log starts empty
  // and the account has exactly one device. The port is 0 when the service did not start, which
  // the tests with a state folder check before they go on.
  explicit Service(std::optional<fs::path> state = std::nullopt)
      : svc(Settings{{kAnn}, std::move(state)}) {
    port = svc.start();
    token = svc.mint_token(kAnn.email);
  }

  // The query is put into the address as it stands, so values that need percent-encoding must come
  // encoded. An empty query leaves out the "?" as well and so asks for the tree.
  Got get(const std::string& query, std::optional<std::string> with_token = {}) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get(std::string(kEndpoint) + (query.empty() ? "" : "?" + query),
                          headers(with_token));
    return done(res);
  }

  // dump() throws for a string that is not UTF-8, so a test that sends a broken name has to use
  // form(), which passes the bytes on untouched.
  Got post(const json& body, std::optional<std::string> with_token = {}) {
    httplib::Client client("127.0.0.1", port);
    return done(client.Post(kEndpoint, headers(with_token), body.dump(), "application/json"));
  }

  // Fields go out in the order of the vector, which the test of the request log relies on. The
  // service's own token is sent with every form; there is no parameter for another.
  Got form(const std::vector<Field>& fields) {
    httplib::MultipartFormDataItems items;
    for (auto& f : fields)
      items.push_back({f.name, f.value, f.filename,
                       f.filename.empty() ? "" : "application/octet-stream"});
    httplib::Client client("127.0.0.1", port);
    return done(client.Post(kEndpoint, headers({}), items));
  }

  // This is a real "ping" request. It adds an entry to the log and uses up one turn of a fault set
  // for "ping" or "*", so its place among fault tests matters. It must not raise the revision it
  // reads.
  std::string revision() { return get("action=ping").js()["revision"]; }

  DevService svc;
  int port = 0;
  std::string token;

 private:
  // There are three cases: no value sends the minted token, an empty string sends no token header
  // at all, and other text is sent as given. Login tests pass "" to arrive without a session.
  httplib::Headers headers(const std::optional<std::string>& with_token) {
    std::string t = with_token.value_or(token);
    if (t.empty()) return {};
    return {{"X-Meridale-Token", t}};
  }
  static Got done(const httplib::Result& res) {
    if (!res) return Got{-1, "", {}};
    return Got{res->status, res->body, res->headers};
  }
};

// A reply object without "node" gives null here, because indexing a non-const JSON object adds the
// missing key. A body that is not JSON makes it throw, so tests check the status first where a
// refusal is possible.
json node_of(const Got& got) { return got.js()["node"]; }

// The names come in the order of the reply's text, since `json` is the ordered variant. With the
// sorted variant the checks of member order would compare alphabetical lists and fail.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// A new folder for one test, deleted with its contents at the end. Declare it before the services
// that use it: locals are destroyed in reverse order, so the services then stop before their files
// go.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "devservice-XXXXXX").string();
    // mkdtemp() writes the chosen letters over the X's, so it needs a writable buffer and not a
    // literal. It creates the folder in the same step, which keeps tests that run at the same time
    // apart.
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(DevServiceSession, LoginTokenAndLogout) {
  Service s;
  ASSERT_GT(s.port, 0);
  // The two refusals differ in what is wrong: a known address with a wrong password, then an
  // unknown address with a password that is right for Ann. Both must answer 401.
  struct Case {
    std::string email, password;
    int status;
  } cases[] = {{"ann@example.com", "wrong", 401}, {"bob@example.com", "secret pw", 401},
               {"ann@example.com", "secret pw", 200}};
  for (auto& c : cases) {
    // The empty token matters: without it the minted token would go along, and the login would not
    // be tested from a signed-out client.
    Got got = s.post({{"action", "login"}, {"device", "Box"}, {"email", c.email},
                      {"password", c.password}}, "");
    EXPECT_EQ(got.status, c.status) << c.email << " " << c.password;
    if (c.status != 200) {
      EXPECT_NE(got.error(), "-");
    }
  }
  Got got = s.post({{"action", "login"}, {"device", "Box"}, {"email", "ann@example.com"},
                    {"password", "secret pw"}}, "");
  json reply = got.js();
  std::string token = reply["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reply["user"], (json{{"name", "Ann"}, {"email", "ann@example.com"}, {"plan", "Pro"}}));

  EXPECT_EQ(s.get("", token).status, 200);
  EXPECT_EQ(s.post({{"action", "logout"}}, token).status, 200);
  // The same request succeeded two steps earlier, so the 401 can come only from the logout between
  // them.
  Got after = s.get("", token);
  EXPECT_EQ(after.status, 401);
  EXPECT_NE(after.error(), "-");
  // Devices carry the hash of their session's token, not the token, so it is hashed before
  // comparing. After the logout no device may still point to the closed session.
  for (auto& d : s.svc.devices()) EXPECT_NE(d.session, sha256_hex(token));
}

TEST(DevServiceSession, MissingOrUnknownTokenIsRefused) {
  Service s;
  // The empty string sends no token header and "0123" sends one that was not issued. Both must be
  // refused alike, for reads and for a change.
  for (std::string token : {"", "0123"}) {
    for (auto* query : {"", "action=ping", "action=trash"}) {
      Got got = s.get(query, token);
      EXPECT_EQ(got.status, 401) << query;
      EXPECT_NE(got.error(), "-") << query;
    }
    EXPECT_EQ(s.post({{"action", "mkdir"}, {"name", "A"}, {"parentId", ""}}, token).status,
              401);
  }
}

TEST(DevServiceTree, ReplyShape) {
  Service s;
  std::string folder = s.svc.add_folder(std::nullopt, "Docs");
  std::string file = s.svc.add_file(folder, "a.txt", "abc");
  std::string gone = s.svc.add_file(std::nullopt, "gone.txt", "x");
  // Trashing the third item leaves two of three nodes, so the count below also shows that the tree
  // reply leaves out the trash.
  s.svc.trash_node(gone);
  s.svc.set_notices({{folder, "Docs", "Bob"}});

  json tree = s.get("").js();
  EXPECT_EQ(keys(tree), (std::vector<std::string>{"user", "nodes", "devices", "space", "group",
                                                  "revision", "notices"}));
  EXPECT_EQ(tree["user"]["email"], "ann@example.com");
  ASSERT_EQ(tree["nodes"].size(), 2u);
  // Tree order puts the folder before the file inside it, so index 0 is "Docs" and index 1 is
  // "a.txt".
  json f = tree["nodes"][0], a = tree["nodes"][1];
  EXPECT_EQ(keys(a), (std::vector<std::string>{"id", "parentId", "name", "kind", "size",
                                               "sha256", "updatedAt", "shared", "writable",
                                               "preview"}));
  // An item at the top level has null as its parent, and a folder has null as its hash. Both keys
  // must still be present, not left out.
  EXPECT_TRUE(f["parentId"].is_null());
  EXPECT_TRUE(f["sha256"].is_null());
  EXPECT_EQ(f["kind"], "folder");
  EXPECT_EQ(a["parentId"], folder);
  EXPECT_EQ(a["sha256"], sha256_hex("abc"));
  EXPECT_EQ(a["size"], 3);
  for (auto& n : tree["nodes"]) {
    std::string id = n["id"];
    EXPECT_GE(id.size(), 4u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
              std::string::npos);
  }
  // The one device is that of the token minted in the Service constructor. It is the current one
  // because this request carries the same token.
  ASSERT_EQ(tree["devices"].size(), 1u);
  EXPECT_EQ(tree["devices"][0]["current"], true);
  EXPECT_EQ(tree["revision"], s.revision());
  EXPECT_EQ(tree["notices"], json::parse(R"([{"folderId":")" + folder +
                                         R"(","name":"Docs","actor":"Bob"}])"));
  // No folder list was set for the group, so the reply lists the live folders: "Docs" alone, with
  // neither file counted.
  EXPECT_EQ(tree["group"]["folders"].size(), 1u);
}

// The tree reply is written as text, not built as a JSON value: it must come out byte for byte
// as the JSON library writes the same records, names that need escapes and bytes that are not
// UTF-8 included.
TEST(DevServiceTree, RecordsAreWrittenAsTheJsonLibraryWritesThem) {
  // Each name reaches another part of the string writer: quote and backslash, the short escapes
  // and other control bytes, valid multi-byte characters, a byte that cannot occur in UTF-8, a
  // sequence cut after its first byte, an encoded surrogate, and the empty name.
  const std::string names[] = {"plain.txt", "quote \" and \\ back", "ctl \b\f\n\r\t\x01\x1f\x7f",
                               "é ß 日本 😀", "bad \xff byte", "cut \xc3", "surrogate \xed\xa0\x80",
                               ""};
  Service s;
  for (const std::string& name : names) {
    // The index comes from the element's address, which works because the loop takes the array's
    // elements by reference. The size is the largest 64-bit value: a signed integer would write it
    // as -1 and a double would round it. The negative time checks the sign.
    Node n{.id = "id" + std::to_string(&name - names), .name = name, .size = UINT64_MAX,
           .sha256 = sha256_hex(name), .updated_at = -5, .shared = true, .preview = true};
    std::string fast;
    append_node_json(fast, n);
    EXPECT_EQ(fast, write_json(node_json(n))) << name;
    // The second pass takes the other branch of each optional or two-way field: a parent that is
    // an empty string and must not be written as null, a folder, no hash, and not writable.
    n.parent_id = "";
    n.kind = "folder";
    n.sha256.reset();
    n.writable = false;
    fast.clear();
    append_node_json(fast, n);
    EXPECT_EQ(fast, write_json(node_json(n))) << name;
    // The record is stored in its second form, so the tree request below sends all of these names
    // through the real reply.
    s.svc.put_node(n);
  }
  const Got tree = s.get("");
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(tree.header("Content-Type"), "application/json");
  // parse() throws for text that is not valid JSON, broken UTF-8 included, so the odd bytes must
  // have been replaced by now. Writing the parsed value again must then give the same bytes for
  // the whole reply, not just for single records.
  EXPECT_EQ(tree.body, write_json(json::parse(tree.body)));
  EXPECT_EQ(tree.js()["nodes"].size(), std::size(names));
  EXPECT_EQ(tree.js()["nodes"][1]["name"], names[1]);
}

// Name checks and path lookups read an index of the live items by folder and name; it must
// follow every change: rename and move, trash and restore, removal, a test's own nodes.
TEST(DevServiceItems, NameChecksAndPathsFollowEveryChange) {
  Service s;
  const std::string a = s.svc.add_folder(std::nullopt, "A");
  const std::string b = s.svc.add_folder(std::nullopt, "B");
  const std::string x = s.svc.add_file(a, "x.txt", "x");
  // Only the status is returned: 409 shows that the name is taken in that folder and 200 that it
  // was free. A 200 also creates the file, which later steps build on.
  auto upload = [&](const std::string& parent, const std::string& name) {
    return s.form({{"parentId", parent}, {"name", name}, {"file", "u", name}}).status;
  };
  // "-" stands for a path that names no live item, so absence and a wrong item can be checked with
  // the same comparison.
  auto id_at = [&](std::string_view path) {
    auto found = s.svc.find(path);
    return found ? found->id : "-";
  };
  EXPECT_EQ(upload(a, "x.txt"), 409);

  // One rename request changes both name and parent. The index must lose the entry for "x.txt" in
  // A and gain "y.txt" in B; the checks below look at both ends.
  ASSERT_EQ(s.post({{"action", "rename"}, {"id", x}, {"name", "y.txt"}, {"parentId", b}}).status,
            200);
  EXPECT_EQ(id_at("A/x.txt"), "-");
  EXPECT_EQ(id_at("B/y.txt"), x);
  EXPECT_EQ(upload(b, "y.txt"), 409);
  EXPECT_EQ(upload(a, "x.txt"), 200);  // the old name is free
  const std::string new_x = id_at("A/x.txt");

  // Only B is named in the request, yet y.txt goes to the trash with it, so the index must drop
  // the entries of the whole subtree.
  ASSERT_EQ(s.post({{"action", "delete"}, {"id", b}}).status, 200);  // with y.txt below it
  EXPECT_EQ(id_at("B/y.txt"), "-");
  // A folder in the trash does not hold its name, so a second "B" can be made while the first
  // waits there.
  EXPECT_EQ(s.post({{"action", "mkdir"}, {"name", "B"}, {"parentId", ""}}).status, 200);
  const std::string new_b = id_at("B");
  EXPECT_NE(new_b, b);
  // Restoring does not refuse a clash of names, unlike mkdir, rename and upload. Two live folders
  // called "B" now exist side by side at the top level.
  ASSERT_EQ(s.post({{"action", "restore"}, {"id", b}}).status, 200);
  // Restored beside a same-named folder: both live, the path names the later one.
  EXPECT_EQ(id_at("B"), new_b);
  EXPECT_EQ(s.post({{"action", "mkdir"}, {"name", "B"}, {"parentId", ""}}).status, 409);
  // With the newer B gone, the path must lead to the older one again. An index that kept just one
  // id for each name would have lost it by now.
  ASSERT_TRUE(s.svc.remove_node(new_b));
  EXPECT_EQ(id_at("B/y.txt"), x);

  // put_node() with a known id changes that node in place. This is a move and a rename that no
  // request made, and the index must follow it in the same way.
  Node moved = *s.svc.node(new_x);
  moved.parent_id = b;
  moved.name = "z.txt";
  s.svc.put_node(moved);
  EXPECT_EQ(id_at("A/x.txt"), "-");
  EXPECT_EQ(id_at("B/z.txt"), new_x);
  EXPECT_EQ(upload(a, "x.txt"), 200);
  // Removal takes the subtree along: x, moved here by the rename, and new_x, put here by the test.
  // With both folders called "B" gone, a file may then take that name at the top level.
  ASSERT_TRUE(s.svc.remove_node(b));
  EXPECT_EQ(id_at("B/z.txt"), "-");
  EXPECT_FALSE(s.svc.node(x));
  EXPECT_EQ(upload("", "B"), 200);
}

TEST(DevServiceItems, MkdirAndRenameRefusals) {
  Service s;
  std::string a = s.svc.add_folder(std::nullopt, "A");
  std::string sub = s.svc.add_folder(a, "Sub");
  std::string b = s.svc.add_file(std::nullopt, "b.txt", "b");
  s.svc.add_file(a, "taken.txt", "t");
  // add_folder() makes writable items, so a read-only one has to be stored as a whole node.
  Node locked{.id = "lock1", .name = "Locked", .kind = "folder", .writable = false};
  s.svc.put_node(locked);

  // One refused request with its expected status: 400 for a name that is not allowed, 403 for a
  // read-only item, 404 for an unknown id, 409 for a name already taken or a folder moved into
  // itself or below itself.
  struct Case {
    const char* what;
    json request;
    int status;
  } cases[] = {
      {"mkdir beside a same-named item", {{"action", "mkdir"}, {"name", "A"}, {"parentId", ""}},
       409},
      {"mkdir in an unknown folder", {{"action", "mkdir"}, {"name", "X"}, {"parentId", "nope"}},
       404},
      {"mkdir with a slash", {{"action", "mkdir"}, {"name", "x/y"}, {"parentId", ""}}, 400},
      {"rename onto a sibling",
       {{"action", "rename"}, {"id", b}, {"name", "A"}, {"parentId", ""}}, 409},
      {"move onto a name in the target",
       {{"action", "rename"}, {"id", b}, {"name", "taken.txt"}, {"parentId", a}}, 409},
      {"move a folder into itself",
       {{"action", "rename"}, {"id", a}, {"name", "A"}, {"parentId", a}}, 409},
      {"move a folder into its subtree",
       {{"action", "rename"}, {"id", a}, {"name", "A"}, {"parentId", sub}}, 409},
      {"rename an unknown item",
       {{"action", "rename"}, {"id", "nope"}, {"name", "Z"}, {"parentId", ""}}, 404},
      {"rename a read-only item",
       {{"action", "rename"}, {"id", "lock1"}, {"name", "Z"}, {"parentId", ""}}, 403},
  };
  // All rows share one service. That works because none of them may change anything: a row that
  // went through by mistake would show in its own status and revision, and could also upset the
  // rows after it.
  for (auto& c : cases) {
    std::string before = s.revision();
    Got got = s.post(c.request);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_NE(got.error(), "-") << c.what;
    EXPECT_EQ(s.revision(), before) << c.what;
  }

  // The same file as in two of the refused rows now moves and changes its name at once, as the
  // name is free in the target folder.
  Got moved = s.post({{"action", "rename"}, {"id", b}, {"name", "c.txt"}, {"parentId", sub}});
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(node_of(moved)["name"], "c.txt");
  EXPECT_EQ(node_of(moved)["parentId"], sub);
  EXPECT_TRUE(s.svc.find("A/Sub/c.txt"));

  Got made = s.post({{"action", "mkdir"}, {"name", "New"}, {"parentId", ""}});
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(node_of(made)["kind"], "folder");
  // An empty parentId in the request means the top level, and the reply shows that as null, not as
  // an empty string.
  EXPECT_TRUE(node_of(made)["parentId"].is_null());
}

TEST(DevServiceItems, DeleteAndRestoreWithSubtree) {
  Service s;
  int64_t now = 1000;
  // The clock reads `now` by reference, so setting the variable later moves the service's time.
  // The two deletes happen at 1000 and 2000, which makes the order of the trash predictable.
  s.svc.set_clock([&] { return now; });
  std::string a = s.svc.add_folder(std::nullopt, "A");
  std::string inner = s.svc.add_file(a, "in.txt", "12345");
  std::string loose = s.svc.add_file(std::nullopt, "loose.txt", "x");
  s.svc.put_node(Node{.id = "ro01", .name = "ro.txt", .writable = false});

  EXPECT_EQ(s.post({{"action", "delete"}, {"id", "ro01"}}).status, 403);
  // The request is sent a second time just to read its text. A refused delete changes nothing, so
  // the second answer is the same as the first.
  EXPECT_NE(s.post({{"action", "delete"}, {"id", "ro01"}}).error().find("read only"),
            std::string::npos);
  EXPECT_EQ(s.post({{"action", "delete"}, {"id", "nope"}}).status, 404);

  ASSERT_EQ(s.post({{"action", "delete"}, {"id", a}}).status, 200);
  now = 2000;
  ASSERT_EQ(s.post({{"action", "delete"}, {"id", loose}}).status, 200);
  // The file went to the trash with its folder, and the delete action looks for live items, so it
  // answers 404 as for an unknown id.
  EXPECT_EQ(s.post({{"action", "delete"}, {"id", inner}}).status, 404);  // already trashed

  std::vector<std::string> live;
  json tree = s.get("").js();
  for (auto& n : tree["nodes"]) live.push_back(n["id"]);
  EXPECT_EQ(live, std::vector<std::string>{"ro01"});
  json items = s.get("action=trash").js()["items"];
  ASSERT_EQ(items.size(), 2u);
  // The latest deletion comes first: loose.txt, trashed at 2000, stands before the folder trashed
  // at 1000.
  EXPECT_EQ(items[0], (json{{"id", loose}, {"name", "loose.txt"}, {"kind", "file"}, {"size", 1},
                            {"trashedAt", 2000}}));
  EXPECT_EQ(items[1]["id"], a);
  // A folder's size in the trash is the sum of the files trashed with it: in.txt holds "12345", so
  // 5.
  EXPECT_EQ(items[1]["size"], 5);

  // An item trashed along with its folder has no entry of its own in the trash and comes back only
  // with that folder. The request for the folder after it restores both.
  EXPECT_EQ(s.post({{"action", "restore"}, {"id", inner}}).status, 404);  // not trashed directly
  ASSERT_EQ(s.post({{"action", "restore"}, {"id", a}}).status, 200);
  EXPECT_TRUE(s.svc.find("A/in.txt"));
  EXPECT_EQ(s.get("action=trash").js()["items"].size(), 1u);
}

TEST(DevServiceItems, RestoreUnderATrashedParentGoesToTheTop) {
  Service s;
  std::string a = s.svc.add_folder(std::nullopt, "A");
  std::string f = s.svc.add_file(a, "f.txt", "f");
  // The order matters. Deleting the file first gives it a trash entry of its own; had the folder
  // gone first, the file would have been trashed as part of it and could not be restored alone.
  ASSERT_EQ(s.post({{"action", "delete"}, {"id", f}}).status, 200);
  ASSERT_EQ(s.post({{"action", "delete"}, {"id", a}}).status, 200);
  ASSERT_EQ(s.post({{"action", "restore"}, {"id", f}}).status, 200);
  auto node = s.svc.node(f);
  ASSERT_TRUE(node);
  // Its folder is still in the trash, so the file cannot return to it and becomes a top-level item
  // under its old name.
  EXPECT_FALSE(node->parent_id);
  EXPECT_EQ(node->name, "f.txt");
}

TEST(DevServiceUpload, NewReplaceAndDownload) {
  Service s;
  std::string docs = s.svc.add_folder(std::nullopt, "Docs");
  Got made = s.form({{"parentId", docs}, {"name", "n.txt"}, {"file", "first", "n.txt"}});
  ASSERT_EQ(made.status, 200);
  json node = node_of(made);
  EXPECT_EQ(node["sha256"], sha256_hex("first"));
  EXPECT_EQ(node["size"], 5);
  EXPECT_EQ(s.form({{"parentId", docs}, {"name", "n.txt"}, {"file", "again", "n.txt"}}).status,
            409);
  EXPECT_EQ(s.form({{"parentId", "nope"}, {"name", "x"}, {"file", "x", "x"}}).status, 404);
  // An empty name, a path step, a slash and bytes that are not UTF-8 are each refused. The last
  // one is why this goes through form(): the JSON helper would throw before sending.
  for (std::string bad : {"", "..", "a/b", "\xff.txt"})
    EXPECT_EQ(s.form({{"parentId", ""}, {"name", bad}, {"file", "x", "x"}}).status, 400) << bad;

  std::string id = node["id"];
  // The file part is named "other.txt", but a replacement takes over just the bytes: id and name
  // stay those of the existing file.
  Got replaced = s.form({{"action", "replace"}, {"id", id}, {"file", "second!", "other.txt"}});
  ASSERT_EQ(replaced.status, 200);
  EXPECT_EQ(node_of(replaced)["id"], id);
  EXPECT_EQ(node_of(replaced)["name"], "n.txt");
  EXPECT_EQ(node_of(replaced)["sha256"], sha256_hex("second!"));
  EXPECT_EQ(s.svc.content(id), "second!");

  Got down = s.get("action=download&id=" + id);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "second!");
  EXPECT_EQ(down.header("x-content-sha256"), sha256_hex("second!"));
  // A folder has no content. Downloading one answers 404 as if the id were unknown, while
  // replacing one answers 400.
  EXPECT_EQ(s.get("action=download&id=" + docs).status, 404);
  EXPECT_EQ(s.form({{"action", "replace"}, {"id", docs}, {"file", "x", "x"}}).status, 400);
}

TEST(DevServiceUpload, DownloadHashHeaderFaults) {
  Service s;
  std::string id = s.svc.add_file(std::nullopt, "h.bin", "hash me");
  std::string right = sha256_hex("hash me");
  struct Case {
    HashHeader how;
    std::optional<std::string> header;
  } cases[] = {{HashHeader::Correct, right},
               {HashHeader::Missing, std::nullopt},
               {HashHeader::UpperCase, ascii_upper(right)},
               {HashHeader::Custom, "not\thex"}};
  for (auto& c : cases) {
    // The custom text is passed in every row but has an effect just for Custom. A count of 1 ends
    // each fault with its own download, so the rows do not affect each other.
    s.svc.hash_header(c.how, "not\thex", 1);
    Got got = s.get("action=download&id=" + id);
    EXPECT_EQ(got.body, "hash me");
    EXPECT_EQ(got.header("x-content-sha256"), c.header);
  }
  s.svc.hash_header(HashHeader::Wrong, {}, 1);
  auto wrong = s.get("action=download&id=" + id).header("x-content-sha256");
  ASSERT_TRUE(wrong);
  // The wrong hash must have the length of a real one, so that a client can notice it only by
  // comparing it with the bytes received.
  EXPECT_NE(*wrong, right);
  EXPECT_EQ(wrong->size(), right.size());
  EXPECT_EQ(s.get("action=download&id=" + id).header("x-content-sha256"), right);  // used up
}

// One part request and what the service must answer.
struct PartCase {
  // `reply_offset` is the count of bytes held after the part, which is also where the next part
  // must start. It and `done` are compared just for steps that expect 200.
  const char* what;
  uint64_t offset;
  std::string bytes;
  int status;
  uint64_t reply_offset = 0;
  bool done = false;
};

TEST(DevServiceUpload, PartStateMachine) {
  Service s;
  const std::string upload = std::string(32, 'a');
  const std::string total = "10";
  // The steps build on each other. Only offset 0 opens an upload, so the first is refused. Then 4
  // bytes are held, a part at 6 would leave a gap, and the part at 4 brings it to 8. The resend at
  // 6 drops bytes 6 and 7 and adds four: 6 + 4 = 10, the total, so the upload is done with
  // "012345ABCD".
  PartCase steps[] = {
      {"unknown upload at an offset", 4, "4567", 409},
      {"first part", 0, "0123", 200, 4},
      {"a gap after the held bytes", 6, "67", 409},
      {"the next part", 4, "4567", 200, 8},
      {"a resend from behind truncates", 6, "ABCD", 200, 10, true},
  };
  for (auto& step : steps) {
    Got got = s.form({{"action", "part"}, {"uploadId", upload},
                      {"offset", std::to_string(step.offset)}, {"total", total},
                      {"name", "big.bin"}, {"mode", "new"}, {"parentId", ""},
                      {"file", step.bytes, "big.bin"}});
    ASSERT_EQ(got.status, step.status) << step.what << " " << got.body;
    if (step.status != 200) continue;
    json reply = got.js();
    EXPECT_EQ(reply["offset"], step.reply_offset) << step.what;
    EXPECT_EQ(reply["done"], step.done) << step.what;
    if (step.done) {
      EXPECT_EQ(reply["node"]["sha256"], sha256_hex("012345ABCD"));
      EXPECT_EQ(s.svc.content(reply["node"]["id"].get<std::string>()), "012345ABCD");
    }
  }
  // A finished upload becomes a file and is no longer held as a part.
  EXPECT_TRUE(s.svc.parts().empty());
  EXPECT_TRUE(s.svc.find("big.bin"));
}

TEST(DevServiceUpload, PartReplaceAndRefusals) {
  Service s;
  std::string id = s.svc.add_file(std::nullopt, "r.bin", "old");
  // An upload id is 32 hexadecimal digits: 31 times "b" and a "c".
  std::string upload = std::string(31, 'b') + "c";
  // The id of the file to replace goes with every part, and the parent stays empty, since a
  // replacement keeps the file's place.
  auto part = [&](std::string up, std::string offset, std::string mode, std::string bytes,
                  std::string total = "6") {
    return s.form({{"action", "part"}, {"uploadId", up}, {"offset", offset}, {"total", total},
                   {"name", "r.bin"}, {"mode", mode}, {"parentId", ""},
                   {"file", bytes, "r.bin"}, {"id", id}});
  };
  EXPECT_EQ(part("short", "0", "replace", "abc").status, 400);       // not 32 hex
  EXPECT_EQ(part(upload, "x", "replace", "abc").status, 400);        // not a number
  // 4 + 3 = 7 bytes would pass the total of 6. This is found before the question whether the
  // upload is known, which would answer 409.
  EXPECT_EQ(part(upload, "4", "replace", "abc").status, 400);        // past the end
  // The part is one byte longer than 4 MiB (4194304). The larger total keeps it within the
  // announced length, so its size is the one thing left to refuse.
  EXPECT_EQ(part(upload, "0", "replace", std::string(4194305, 'z'), "5000000").status, 413);
  ASSERT_EQ(part(upload, "0", "replace", "abc").status, 200);
  // The total is fixed by the first part. The refused part leaves the three held bytes alone, so
  // the next request can still go on at offset 3.
  EXPECT_EQ(part(upload, "3", "replace", "def", "7").status, 409);   // another total
  Got last = part(upload, "3", "replace", "def");
  ASSERT_EQ(last.status, 200);
  EXPECT_EQ(last.js()["node"]["id"], id);
  EXPECT_EQ(last.js()["node"]["name"], "r.bin");
  EXPECT_EQ(s.svc.content(id), "abcdef");
}

TEST(DevServiceUpload, PartFaults) {
  Service s;
  auto part = [&](std::string up, std::string offset, std::string bytes) {
    return s.form({{"action", "part"}, {"uploadId", up}, {"offset", offset}, {"total", "8"},
                   {"name", "f.bin"}, {"mode", "new"}, {"parentId", ""}, {"file", bytes, "f"}});
  };
  const std::string up(32, 'd');
  // Four bytes are sent and three fewer are kept, so the reply says 1. A client has to go on from
  // the offset in the reply, not from the number of bytes it sent: "bcd" at 1 brings it to 4.
  s.svc.part_fault({.keep_fewer = 3}, 1);
  EXPECT_EQ(part(up, "0", "abcd").js(), json::parse(R"({"offset":1,"done":false})"));
  EXPECT_EQ(part(up, "1", "bcd").js()["offset"], 4);  // the fault is used up
  // The reply claims all 8 bytes and says done but has no node. Nothing is stored and the upload
  // is forgotten, so sending the same part again meets an unknown upload at offset 4 and gets 409.
  s.svc.part_fault({.done_without_node = true}, 1);
  EXPECT_EQ(part(up, "4", "efgh").js(), json::parse(R"({"offset":8,"done":true})"));
  EXPECT_FALSE(s.svc.find("f.bin"));
  EXPECT_TRUE(s.svc.parts().empty());
  EXPECT_EQ(part(up, "4", "efgh").status, 409);  // the upload is forgotten
}

TEST(DevServiceReads, Thumbnails) {
  Service s;
  std::string plain = s.svc.add_file(std::nullopt, "plain.txt", "x");
  // Thumbnails are answered for nodes marked `preview`. The plain file lacks the mark, so it gets
  // 404 just like an unknown id.
  s.svc.put_node(Node{.id = "pic1", .name = "a.jpg", .preview = true}, "jpeg bytes");
  s.svc.put_node(Node{.id = "pic2", .name = "b.jpg", .preview = true}, "jpeg bytes");
  s.svc.set_thumbnail("pic2", Thumbnail{std::nullopt, std::string(1500001, 'j')});
  EXPECT_EQ(s.get("action=thumb&id=" + plain + "&make=1").status, 404);
  EXPECT_EQ(s.get("action=thumb&id=nope&make=1").status, 404);
  Got one = s.get("action=thumb&id=pic1&make=1");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.header("Content-Type"), "image/png");
  // These are the first bytes of the PNG signature. Without a thumbnail set by the test the
  // service sends an image of its own; it does not derive one from the stored bytes, which are no
  // image at all.
  EXPECT_EQ(one.body.rfind("\x89PNG", 0), 0u);
  Got two = s.get("action=thumb&id=pic2&make=1");
  EXPECT_EQ(two.body.size(), 1500001u);
  // A thumbnail without a content type arrives with an empty header. value_or() treats a missing
  // header in the same way, so either passes.
  EXPECT_EQ(two.header("Content-Type").value_or(""), "");
  // Asking for a thumbnail must leave the stored file as it was.
  EXPECT_EQ(s.svc.node("pic1")->sha256, sha256_hex("jpeg bytes"));
}

TEST(DevServiceRevision, EveryChangeRaisesIt) {
  Service s;
  std::string seen = s.revision();
  // Compares with the revision seen last and then moves on to the new one, so it must be called
  // once after each change. Two changes before one call would hide that one of them did not count.
  auto changed = [&](const char* what) {
    std::string now = s.revision();
    EXPECT_NE(now, seen) << what;
    EXPECT_EQ(now.rfind("r", 0), 0u) << what;
    seen = now;
  };
  Got made = s.post({{"action", "mkdir"}, {"name", "A"}, {"parentId", ""}});
  changed("mkdir");
  std::string a = node_of(made)["id"];
  s.post({{"action", "rename"}, {"id", a}, {"name", "B"}, {"parentId", ""}});
  changed("rename");
  Got up = s.form({{"parentId", a}, {"name", "f"}, {"file", "1", "f"}});
  changed("upload");
  s.form({{"action", "replace"}, {"id", node_of(up)["id"]}, {"file", "2", "f"}});
  changed("replace");
  s.post({{"action", "delete"}, {"id", a}});
  changed("delete");
  s.post({{"action", "restore"}, {"id", a}});
  changed("restore");
  s.post({{"action", "group"}, {"accessAll", true}, {"accessMode", "files"},
          {"email", "bob@example.com"}, {"folderIds", json::array()}, {"id", ""},
          {"name", "Bob"}, {"op", "add"}, {"password", ""}, {"role", "Collaborator"}});
  changed("group");
  s.svc.add_file(std::nullopt, "by test", "x");
  changed("a test's change");
  // The tree shows the same revision as the last ping, so neither reading the tree nor asking for
  // the revision raises it.
  EXPECT_EQ(s.get("").js()["revision"], seen);
}

TEST(DevServiceGroup, MembersAndPasswordNote) {
  Service s;
  // Two places, so that the group is full once Ann and Bob are in it.
  s.svc.set_group(Group{.max_users = 2});
  auto add = [&](std::string email, std::string password) {
    return s.post({{"action", "group"}, {"accessAll", false}, {"accessMode", "pick"},
                   {"email", email}, {"folderIds", {"n9"}}, {"id", ""}, {"name", "X"},
                   {"op", "add"}, {"password", password}, {"role", "Read only"}});
  };
  // Adding the signed-in account itself is allowed, and "you" marks that member. The note appears
  // because a password was given; Bob is added below without one and gets an empty note.
  Got me = add("ann@example.com", "pw1");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.js()["password_note"], "Password set for ann@example.com.");
  EXPECT_EQ(me.js()["group"]["members"][0]["you"], true);
  // Addresses are compared without regard to case. One of the two places is still free at this
  // point, so the 409 comes from the repeated address and not from a full group.
  EXPECT_EQ(add("ANN@example.com", "").status, 409);
  Got bob = add("bob@example.com", "");
  ASSERT_EQ(bob.status, 200);
  EXPECT_EQ(bob.js()["password_note"], "");
  EXPECT_EQ(add("carl@example.com", "").status, 409);  // full

  std::string mine = me.js()["group"]["members"][0]["id"];
  std::string bobs = bob.js()["group"]["members"][1]["id"];
  // The signed-in account cannot remove itself. An unknown id answers 404, and another member can
  // go.
  EXPECT_EQ(s.post({{"action", "group"}, {"id", mine}, {"op", "remove"}}).status, 403);
  EXPECT_EQ(s.post({{"action", "group"}, {"id", "nope"}, {"op", "remove"}}).status, 404);
  Got removed = s.post({{"action", "group"}, {"id", bobs}, {"op", "remove"}});
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.js()["group"]["members"].size(), 1u);
}

TEST(DevServiceHooks, ForcedRepliesMalformedBodiesAndTheLog) {
  Service s;
  // The count of 2 serves the two requests below, the first checked for its text and the second
  // for its status. The third reaches the real action again.
  s.svc.force("ping", Reply{503, R"({"error":"busy"})"}, 2);
  EXPECT_EQ(s.get("action=ping").error(), "busy");
  EXPECT_EQ(s.get("action=ping").status, 503);
  EXPECT_EQ(s.get("action=ping").status, 200);

  s.svc.malform("ping", Malformed::ByteOrderMark, 1);
  // The mark stands in front of an otherwise unchanged body, so the opening brace follows directly
  // after its three bytes.
  EXPECT_EQ(s.get("action=ping").body.rfind("\xEF\xBB\xBF{", 0), 0u);
  s.svc.malform("ping", Malformed::DuplicateKey, 1);
  // "revision" is the first member of a ping reply, so it is the one that appears twice.
  std::string twice = s.get("action=ping").body;
  EXPECT_EQ(twice.rfind(R"({"revision":")", 0), 0u);
  EXPECT_NE(twice.find(R"(,"revision":")"), std::string::npos);
  // The malformation works on the nodes of the reply, so the tree needs at least one to show it.
  s.svc.add_file(std::nullopt, "f", "abc");
  s.svc.malform("tree", Malformed::NullWritable, 1);
  EXPECT_TRUE(s.get("").js()["nodes"][0]["writable"].is_null());

  // Clears away the earlier requests, so what follows is about this upload alone.
  s.svc.clear_requests();
  s.form({{"parentId", ""}, {"name", "z.txt"}, {"file", "zz", "z.txt"}});
  auto logged = s.svc.requests("upload");
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_EQ(logged[0].form.size(), 3u);
  EXPECT_EQ(logged[0].form[0].name, "parentId");  // order as sent, not sorted
  EXPECT_EQ(logged[0].form[1].name, "name");
  EXPECT_EQ(logged[0].form[2].filename, "z.txt");
  EXPECT_EQ(logged[0].form[2].value, "zz");
  // The token was sent as "X-Meridale-Token"; header() finds it in any case.
  EXPECT_EQ(logged[0].header("x-meridale-token"), s.token);
  EXPECT_EQ(logged[0].status, 200);
}

// A change whose connection is cut before the reply: the client hears nothing, and the next tree
// shows the change made (carried out) or not made, and a later request that clashes with it is
// refused as with any other item of that name.
TEST(DevServiceHooks, AChangeWhoseReplyIsCutShowsInTheNextTree) {
  // `send` makes the change as a client would, and `made` asks the service directly whether it
  // took place. Asking directly adds no request to the log and cannot meet a fault.
  struct Case {
    std::string action;
    std::function<Got(Service&, const std::string& file)> send;
    std::function<bool(const DevService&, const std::string& file)> made;
  };
  const std::vector<Case> cases{
      {"mkdir",
       [](Service& s, const std::string&) {
         return s.post({{"action", "mkdir"}, {"name", "N"}, {"parentId", ""}});
       },
       [](const DevService& svc, const std::string&) { return svc.find("N").has_value(); }},
      {"rename",
       [](Service& s, const std::string& file) {
         return s.post({{"action", "rename"}, {"id", file}, {"name", "s2.txt"}, {"parentId", ""}});
       },
       [](const DevService& svc, const std::string& file) {
         // Both halves are needed: the file must be found under the new name with its old id, and
         // the old name must be gone.
         const auto found = svc.find("s2.txt");
         return found && found->id == file && !svc.find("s1.txt");
       }},
      {"replace",
       [](Service& s, const std::string& file) {
         return s.form({{"action", "replace"}, {"id", file}, {"file", "new", "s1.txt"}});
       },
       [](const DevService& svc, const std::string& file) { return svc.content(file) == "new"; }},
      {"upload",
       [](Service& s, const std::string&) {
         return s.form({{"parentId", ""}, {"name", "u.txt"}, {"file", "u", "u.txt"}});
       },
       [](const DevService& svc, const std::string&) { return svc.find("u.txt").has_value(); }},
      {"delete",
       [](Service& s, const std::string& file) {
         return s.post({{"action", "delete"}, {"id", file}});
       },
       [](const DevService& svc, const std::string& file) { return svc.node(file)->trashed; }},
  };
  for (const Case& c : cases) {
    for (const bool carry_out : {true, false}) {
      SCOPED_TRACE(c.action + (carry_out ? ", carried out" : ", not carried out"));
      // A new service for each run, so a change carried out in one run cannot take the name that
      // the next one needs.
      Service s;
      const std::string file = s.svc.add_file(std::nullopt, "s1.txt", "old");
      const std::string revision = s.revision();
      s.svc.drop_connection(c.action, carry_out, 1);
      EXPECT_EQ(c.send(s, file).status, -1);  // no reply at all
      // Exactly one request also shows that the client library did not quietly send it again after
      // the connection closed. A second attempt would no longer meet the fault, whose count is 1,
      // and would get a normal reply.
      ASSERT_EQ(s.svc.requests(c.action).size(), 1u);
      EXPECT_EQ(s.svc.requests(c.action)[0].status, 0);
      // The tree, read as a client reads it.
      const Got tree = s.get("");
      ASSERT_EQ(tree.status, 200);
      // `carry_out` is itself the expected value: the change and a new revision must be seen when
      // it is true, and neither when it is false.
      EXPECT_EQ(c.made(s.svc, file), carry_out);
      EXPECT_EQ(tree.js()["revision"] != revision, carry_out);
      EXPECT_EQ(tree.js()["nodes"].size(), s.svc.nodes().size());
    }
  }
  // A name that a cut change took is taken: a new file or a folder of that name is refused.
  Service s;
  s.svc.drop_connection("mkdir", true, 1);
  (void)s.post({{"action", "mkdir"}, {"name", "N"}, {"parentId", ""}});
  // The client repeats a request whose reply it did not get. The folder exists since the first
  // attempt, so the answer is 409, and a file of that name is refused as well.
  EXPECT_EQ(s.post({{"action", "mkdir"}, {"name", "N"}, {"parentId", ""}}).status, 409);
  EXPECT_EQ(s.form({{"parentId", ""}, {"name", "N"}, {"file", "x", "N"}}).status, 409);
}

TEST(DevServiceHooks, DownloadKeepsItsBytesWhenReplacedMidTransfer) {
  Service s;
  std::string id = s.svc.add_file(std::nullopt, "m.bin", std::string(300000, 'a'));
  bool ran = false;
  s.svc.on_transfer([&](const Transfer& t) {
    // The hook runs at the middle of a download too; this keeps it to the point where the headers
    // are out and no byte of the body has been sent. A download that read the current content from
    // here on would send "new".
    if (t.point != TransferPoint::DownloadHead) return;
    ran = true;
    s.svc.set_content(id, "new");
  });
  Got got = s.get("action=download&id=" + id);
  // Without this check the test would also pass if the hook did not run and nothing was replaced.
  EXPECT_TRUE(ran);
  EXPECT_EQ(got.body, std::string(300000, 'a'));
  EXPECT_EQ(s.svc.content(id), "new");

  // The download announces 3 bytes and breaks off after 1, which the client reports as a failure.
  // The hook is still set and stores "new" again at each download, which leaves the content the
  // same.
  s.svc.cut_download(1, 1);
  EXPECT_EQ(s.get("action=download&id=" + id).status, -1);  // the body broke off
  EXPECT_EQ(s.get("action=download&id=" + id).body, "new");
}

// Connections stay open for the next request, up to the settings' count of requests.
TEST(DevServiceConnections, KeptOpenForTheSettingsCountOfRequests) {
  // The second member gives, for each of seven requests, the number of the connection it should
  // use. With 3 requests to a connection, requests 0 to 2 share connection 0, 3 to 5 use 1, and
  // the last uses 2.
  const struct {
    size_t per_connection;
    std::vector<int> connection_of_request;
  } cases[] = {
      {1000, {0, 0, 0, 0, 0, 0, 0}},
      {3, {0, 0, 0, 1, 1, 1, 2}},
      {1, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    Settings settings{{kAnn}, std::nullopt};
    settings.requests_per_connection = c.per_connection;
    DevService svc(settings);
    ASSERT_NE(svc.start(), 0) << svc.error();
    const std::string token = svc.mint_token(kAnn.email);
    // One client sends all the requests, since a client made anew for each would open a connection
    // each time. Keep-alive has to be switched on, or the client closes after every reply.
    httplib::Client client("127.0.0.1", svc.port());
    client.set_keep_alive(true);
    for (size_t i = 0; i < c.connection_of_request.size(); ++i) {
      auto res = client.Get(std::string(kEndpoint) + "?action=ping", {{"X-Meridale-Token", token}});
      ASSERT_TRUE(res) << c.per_connection;
    }
    // Connections are told apart by the client's port in the log. Ports are numbered in order of
    // first appearance, so 5001, 5001, 5002 becomes 0, 0, 1 and can be compared with the table
    // whatever ports the system chose.
    std::vector<int> ports, seen;
    for (const LoggedRequest& r : svc.requests()) ports.push_back(r.client_port);
    std::vector<int> connection_of_request;
    for (int port : ports) {
      auto at = std::find(seen.begin(), seen.end(), port);
      // insert() may move the vector's elements, so the old iterator must not be used after it.
      // The one it returns points to the new entry, and its distance from the start is the
      // connection's number.
      if (at == seen.end()) at = seen.insert(seen.end(), port);
      connection_of_request.push_back(static_cast<int>(at - seen.begin()));
    }
    EXPECT_EQ(connection_of_request, c.connection_of_request) << c.per_connection;
    // stop() has to close the idle connection by itself, as the client is still alive and holds
    // its end open.
    svc.stop();  // with the client's connection still open
  }
}

// Everything the service holds, as text, to compare two services' states.
std::string listing(const DevService& svc) {
  std::string out = "revision " + svc.revision() + "\n";
  for (const Node& n : svc.nodes())
    out += n.id + " " + n.parent_id.value_or("-") + " " + n.name + " " + n.kind + " " +
           std::to_string(n.size) + " " + n.sha256.value_or("-") + " " +
           svc.content(n.id).value_or("-") + "\n";
  for (const TrashedItem& t : svc.trash())
    out += "trash " + t.id + " " + t.name + " " + std::to_string(t.size) + "\n";
  for (const Notice& n : svc.notices()) out += "notice " + n.folder_id + " " + n.name + "\n";
  for (const Link& l : svc.links()) out += "link " + l.id + " " + l.url + "\n";
  return out;
}

// Changes are journalled and folded into the state file now and then; a restart reads both,
// passes over a last line cut short, and refuses a journal that is damaged before its end.
TEST(DevServiceState, RestartReadsTheStateFileAndTheJournal) {
  TempDir dir;
  std::string before;
  {
    // The braces matter: the service must be gone before the next one opens the folder, since a
    // folder in use is refused.
    Service s(dir.path);
    const std::string a = s.svc.add_folder(std::nullopt, "A");
    const std::string gone = s.svc.add_folder(a, "Gone");
    s.svc.add_file(gone, "g.txt", "g");
    const std::string f = node_of(s.form({{"parentId", a}, {"name", "f"}, {"file", "1", "f"}}))["id"];
    // The file moves out of A first, so that deleting A leaves it live and the link below can be
    // made for it.
    ASSERT_EQ(s.post({{"action", "rename"}, {"id", f}, {"name", "f2"}, {"parentId", ""}}).status,
              200);
    ASSERT_EQ(s.post({{"action", "delete"}, {"id", a}}).status, 200);
    // Removes a folder that lies in the trash together with its file. If the saved state missed
    // this, g.txt would come back when A is restored after the reload.
    ASSERT_TRUE(s.svc.remove_node(gone));
    ASSERT_EQ(s.post({{"action", "link"}, {"email", ""}, {"id", f}}).status, 200);
    // Enough saves to fold the journal into the state file at least once, then more after it.
    for (int i = 0; i < 1500; ++i) s.svc.set_revision("r" + std::to_string(i));
    ASSERT_EQ(s.post({{"action", "restore"}, {"id", a}}).status, 200);
    s.form({{"action", "replace"}, {"id", f}, {"file", "second", "f2"}});
    s.svc.set_notices({{a, "A", "Bob"}});
    before = listing(s.svc);
  }
  {
    Service again(dir.path);
    ASSERT_GT(again.port, 0) << again.svc.error();
    EXPECT_EQ(listing(again.svc), before);
  }
  {
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before the service opens it. The record has no closing brackets and no line end, like a
    // save that was interrupted.
    std::ofstream(dir.path / "journal.jsonl", std::ios::app) << R"({"item":{"id":"cut)";
    Service again(dir.path);
    ASSERT_GT(again.port, 0) << again.svc.error();
    EXPECT_EQ(listing(again.svc), before);
  }
  // The leading line end closes whatever the journal ended with, and another record follows. A
  // damaged line is then no longer the last one and cannot pass as an interrupted save.
  std::ofstream(dir.path / "journal.jsonl", std::ios::app) << "\n{\"meta\":{}}\n";
  // Loading takes place in the constructor, but the failure shows in start(), which returns 0 and
  // leaves the reason in error().
  DevService broken(Settings{{kAnn}, dir.path});
  EXPECT_EQ(broken.start(), 0);
  EXPECT_NE(broken.error().find("journal"), std::string::npos) << broken.error();
}

// Two stand-ins writing one state folder would undo each other's changes: the second is refused
// until the first has gone.
TEST(DevServiceState, ASecondStandInOnTheSameStateFolderIsRefused) {
  TempDir dir;
  {
    Service first(dir.path);
    ASSERT_GT(first.port, 0) << first.svc.error();
    // Both services live in one process here, so the claim on the folder must hold between two
    // objects and not just between two programs.
    DevService second(Settings{{kAnn}, dir.path});
    EXPECT_EQ(second.start(), 0);
    EXPECT_EQ(second.error(),
              "Another stand-in is using the state folder " + dir.path.string() + "; stop it first");
    EXPECT_EQ(first.get("action=tree").status, 200) << "the first goes on";
  }
  // Works because the first service gave up the folder when its block ended.
  Service again(dir.path);
  EXPECT_GT(again.port, 0) << again.svc.error();
}

TEST(DevServiceState, RestartKeepsFilesSessionsAndParts) {
  TempDir dir;
  std::string id, token, revision;
  const std::string upload(32, 'f');
  {
    Service s(dir.path);
    // Keeps the first service's token. The restarted one mints another, so the download below has
    // to pass this one to show that old sessions are still known.
    token = s.token;
    Got up = s.form({{"parentId", ""}, {"name", "keep.txt"}, {"file", "kept bytes", "k"}});
    ASSERT_EQ(up.status, 200);
    id = node_of(up)["id"];
    // Three of six bytes are held when the service stops, so the restart meets an upload that is
    // half finished.
    ASSERT_EQ(s.form({{"action", "part"}, {"uploadId", upload}, {"offset", "0"},
                      {"total", "6"}, {"name", "p.bin"}, {"mode", "new"}, {"parentId", ""},
                      {"file", "abc", "p.bin"}}).status,
              200);
    revision = s.revision();
  }
  Service again(dir.path);
  ASSERT_GT(again.port, 0) << again.svc.error();
  // The restarted service has already minted a token by now, so this also shows that a new session
  // does not raise the revision.
  EXPECT_EQ(again.revision(), revision);
  Got down = again.get("action=download&id=" + id, token);  // the old token still works
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "kept bytes");
  // Goes on at offset 3, the count held before the restart. Had the held bytes been lost, this
  // would be an unknown upload at an offset and answer 409.
  Got rest = again.form({{"action", "part"}, {"uploadId", upload}, {"offset", "3"},
                         {"total", "6"}, {"name", "p.bin"}, {"mode", "new"}, {"parentId", ""},
                         {"file", "def", "p.bin"}});
  ASSERT_EQ(rest.status, 200);
  EXPECT_EQ(again.svc.content(rest.js()["node"]["id"].get<std::string>()), "abcdef");
  // Searches all regular files below the folder, contents and journal included, for the token as
  // plain text. The service is still running, so what it wrote after the restart is searched too.
  for (auto& entry : fs::recursive_directory_iterator(dir.path)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(token), std::string::npos) << entry.path();  // tokens only as hashes
  }
}

}  // namespace
}  // namespace devservice

namespace devservice {
namespace {

// Sends no token: the update endpoint, the release files and the web pages must answer a client
// that is not signed in.
Got plain_get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get(path);
  if (!res) return Got{-1, "", {}};
  return Got{res->status, res->body, res->headers};
}

TEST(DevServiceUpdates, ASetReleaseIsOfferedWithItsDownloadUnderItsAddress) {
  Service s;
  const std::string endpoint = "/api/desktop-update.php?t=1";
  // Before any release: the program's own version, no address.
  Got before = plain_get(s.port, endpoint);
  EXPECT_EQ(before.js()["version"], "0.1.21");
  EXPECT_EQ(before.js()["url"], "");

  s.svc.set_release({"0.1.22", "New", {"one", "two"}, "MERIDALE-0.1.22.dmg", "image bytes"});
  const json reply = plain_get(s.port, endpoint).js();
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"version", "title", "notes", "url",
                                                    "windowsVersion", "windowsTitle",
                                                    "windowsNotes", "windowsUrl"}));
  EXPECT_EQ(reply["version"], "0.1.22");
  EXPECT_EQ(reply["notes"], json::array({"one", "two"}));
  const std::string url = reply["url"];
  // Stops the test on a mismatch, because the next step cuts the origin's length off this address
  // to get the path.
  ASSERT_EQ(url, s.svc.origin() + "/releases/MERIDALE-0.1.22.dmg");

  Got file = plain_get(s.port, url.substr(s.svc.origin().size()));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "image bytes");
  EXPECT_EQ(file.header("Content-Type"), "application/octet-stream");
  // Asking the update endpoint is logged as "update", so the one entry here is the download of the
  // file.
  EXPECT_EQ(s.svc.requests("release").size(), 1u);
  // Just the file of the current release is served; another name under the same path is unknown.
  EXPECT_EQ(plain_get(s.port, "/releases/MERIDALE-0.1.21.dmg").status, 404);

  // A release not published yet has no address; set_update() takes the reply back.
  s.svc.set_release({"0.2", "", {}, "", ""});
  EXPECT_EQ(plain_get(s.port, endpoint).js()["url"], "");
  UpdateInfo given;
  given.version = "0.3";
  given.url = "https://elsewhere.invalid/x.dmg";
  s.svc.set_update(given);
  EXPECT_EQ(plain_get(s.port, endpoint).js()["url"], "https://elsewhere.invalid/x.dmg");
  // Once set_update() has given the reply, no release file is served, even though the service
  // offered this one earlier.
  EXPECT_EQ(plain_get(s.port, "/releases/MERIDALE-0.1.22.dmg").status, 404);
}

TEST(DevServiceUpdates, TheWebPagesThatTheProgramOpensAreServed) {
  Service s;
  for (const char* path : {"/terms.html", "/privacy.html", "/app/"}) {
    SCOPED_TRACE(path);
    Got page = plain_get(s.port, path);
    EXPECT_EQ(page.status, 200);
    // Compares the beginning only, as a character set may follow the type.
    EXPECT_TRUE(page.header("Content-Type").value_or("").starts_with("text/html"));
    EXPECT_NE(page.body.find("<h1>"), std::string::npos);
  }
  // "/app/" is a single page and does not answer for other paths below it.
  EXPECT_EQ(plain_get(s.port, "/app/missing.html").status, 404);
}

}  // namespace
}  // namespace devservice
