/*
 * Drives the upload functions over real HTTP requests against a development service started inside
 * the test, and checks three things afterwards: the node returned, the requests the service
 * logged, and the progress row left in the local store. The fixture gives each test a fresh home,
 * a service with one account, a token and a remote folder. Tests stage trouble on either side:
 * forced replies, delays and faults on the service, and planted progress rows on the local one. A
 * resume needs both halves planted, the local row and the service's partial content, under the
 * same upload id.
 */
#include "service/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "devservice/devservice.h"
#include "service/download.h"
#include "service/transport.h"
#include "state/store.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

// The account made in settings() and the token minted in SetUp both use this address, so the token
// belongs to an account the service has.
constexpr char kEmail[] = "ada@example.com";
constexpr uint64_t kPart = cloud::kPartSize;
// The text is spelled out here instead of taken from cloud::kNotStored, so a change of its wording
// shows up as failing tests.
const std::string kNotStored = "The file could not be stored";

// Makes content in which misplaced bytes show. With seed 1, byte 0 is 7 and byte 1 is 38. The i /
// 251 term is there because i * 31 alone repeats every 256 bytes, which would let a part read from
// a wrong offset look right. Seeds 1 and 2 differ by 7 at every position, so two versions of one
// file share no byte at the same place.
std::string pattern(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
  return out;
}

std::string sha_of(std::string_view bytes) {
  platform::Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

// Gives the time in the unit part_key takes, seconds times 1000000000 plus the nanosecond rest. It
// has to agree with what the upload reads from the open file, or the rows planted and looked up by
// the tests would sit under another key.
int64_t mtime_ns(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Writes a file with a chosen modification time, so two versions of it never share one.
void write_at(const fs::path& file, const std::string& content, time_t seconds) {
  // The content is written first because writing sets the modification time to now; setting the
  // chosen time before it would be undone.
  write_file(file, content);
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Keeps the order in which the fields were sent, along with repeats, so comparing the list checks
// order, presence and the lack of extra fields at once.
std::vector<std::string> field_names(const devservice::LoggedRequest& r) {
  std::vector<std::string> names;
  for (const auto& f : r.form) names.push_back(f.name);
  return names;
}

// An absent field gives a marker text instead of an empty one, so a test expecting "" proves that
// the field was sent and was empty.
std::string value_of(const devservice::LoggedRequest& r, std::string_view name) {
  const devservice::FormField* f = r.field(name);
  return f ? f->value : "<absent>";
}

// Two levels are told apart: the outer result says whether the read worked, which is checked here,
// and the inner optional whether the key has a row. It opens its own connection, so it sees what
// the upload committed, not a state shared with it.
std::optional<cloud::PartProgress> stored_part(const std::string& key) {
  auto db = cloud::open_db();
  EXPECT_TRUE(db);
  auto row = cloud::load_part(db->get(), key);
  EXPECT_TRUE(row);
  return *row;
}

// Plants the row an earlier, broken-off upload would have left. The service knows nothing of it
// until the test also calls put_part with the same upload id.
void store_part(const std::string& key, const std::string& upload_id, int64_t offset) {
  auto db = cloud::open_db();
  ASSERT_TRUE(db);
  ASSERT_TRUE(cloud::save_part(db->get(), key, upload_id, offset));
}

devservice::Settings settings() {
  devservice::Settings s;
  s.accounts = {{kEmail, "secret", "Ada", "Free"}};
  return s;
}

// Members are built in the order declared, so the temporary home exists before the service and the
// client and outlives both. The client is made before a test body runs; a test that changes the
// client's time limit therefore makes a client of its own.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(service.start(), 0) << service.error();
    ASSERT_TRUE(cloud::set_service_origin(service.origin()));
    token = service.mint_token(kEmail);
    folder = service.add_folder(std::nullopt, "Docs");
  }
  // The time limits are set through a free function and outlive the fixture, so the defaults are
  // put back or the short limits of one test would apply to the tests after it.
  void TearDown() override { cloud::set_timeouts(cloud::Timeouts{}); }

  // A local file in the sync folder.
  fs::path local(const std::string& name, const std::string& content) {
    const fs::path file = home.sync_dir() / name;
    write_file(file, content);
    return file;
  }

  // Sends the file under its own name into the fixture's folder. Since retrying is on by default,
  // a clash can cost a second request; a test counting requests has to allow for it or pass false.
  Result<cloud::RemoteNode> upload(const fs::path& file, bool retry = true) {
    return cloud::upload_new(client, token, folder, file, file.filename().string(), retry);
  }

  // Rebuilds the key upload() uses for this file. The modification time is read at the moment of
  // the call, so the key must be taken after the last write that should count, and before a
  // rewrite if the old key is wanted.
  std::string key_of(const fs::path& file, uint64_t size) {
    return cloud::part_key(std::nullopt, folder, file.filename().string(), size, mtime_ns(file));
  }

  TempHome home;
  devservice::DevService service{settings()};
  std::string token;
  std::string folder;
  platform::HttpClient client = cloud::http_client();
};

TEST_F(UploadTest, NewFileGoesWholeWithItsFieldsInOrder) {
  const std::string content = pattern(5000);
  auto node = upload(local("notes.txt", content));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->name, "notes.txt");
  EXPECT_EQ(node->parent_id, folder);
  EXPECT_EQ(node->sha256, sha_of(content));
  EXPECT_EQ(service.content(node->id), content);

  const auto sent = service.requests("upload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(field_names(sent[0]), (std::vector<std::string>{"parentId", "name", "file"}));
  EXPECT_EQ(value_of(sent[0], "parentId"), folder);
  EXPECT_EQ(value_of(sent[0], "name"), "notes.txt");
  EXPECT_EQ(sent[0].field("file")->filename, "notes.txt");
  EXPECT_EQ(sent[0].field("file")->content_type, "text/plain");
  EXPECT_EQ(sent[0].header("X-Meridale-Token"), token);
}

// The four cases cover an upper-case extension, an ordinary one, an unknown one and none at all;
// the last two fall back to application/octet-stream. The names differ, so no upload meets an
// earlier one in the folder.
TEST_F(UploadTest, ContentTypeFollowsTheLocalExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"paper.pdf", "application/pdf"},
      {"data.xyz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    ASSERT_TRUE(upload(local(name, "x")));
    EXPECT_EQ(service.requests("upload").back().field("file")->content_type, type) << name;
  }
}

TEST_F(UploadTest, TopLevelUploadSendsAnEmptyParent) {
  const fs::path file = local("top.txt", "top");
  auto node = cloud::upload_new(client, token, std::nullopt, file, "top.txt", true);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->parent_id, std::nullopt);
  // The top level is an empty parentId field, not a missing one; value_of would give "<absent>"
  // for the latter.
  EXPECT_EQ(value_of(service.requests("upload")[0], "parentId"), "");
}

// The first request, for report.pdf, is refused. The file there holds "theirs", not "mine", so it
// cannot be taken as the result, and the first fallback name is free. The second request must
// carry the new name in both the name field and the file field's filename.
TEST_F(UploadTest, NameClashRetriesOnceUnderTheNotedName) {
  service.add_file(folder, "report.pdf", "theirs");
  auto node = upload(local("report.pdf", "mine"));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->name, "report (this computer).pdf");
  EXPECT_EQ(service.content(node->id), "mine");
  const auto sent = service.requests("upload");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(value_of(sent[1], "name"), "report (this computer).pdf");
  EXPECT_EQ(sent[1].field("file")->filename, "report (this computer).pdf");
}

// A name taken by the very file being sent (an earlier upload whose reply was lost) is that
// upload: it is taken as the result, not sent again under another name. Only the same content
// in the same folder under the name being sent counts.
TEST_F(UploadTest, AClashWithTheSameFileTakesThatFile) {
  const std::string big = pattern(kPart + 1);
  struct Case {
    const char* what;
    std::vector<std::tuple<bool, std::string, std::string>> there;  // in Box?, name, content
    std::string content;
    const char* result;  // the name of the node returned
    bool adopted;        // it is one of the files already there
    size_t uploads;      // whole-file uploads sent
    bool kept_out = false;  // the caller takes no file found
  };
  // The top-level case has the right name and content in the wrong folder, so the file is sent
  // again. In the parts case the count is 0 because it covers "upload" requests alone; the content
  // went out as "part" requests. In the last case the same file would be taken if the callback did
  // not turn it down.
  const Case cases[] = {
      {"same content", {{true, "r.txt", "mine"}}, "mine", "r.txt", true, 1},
      {"the noted name holds it",
       {{true, "r.txt", "theirs"}, {true, "r (this computer).txt", "mine"}},
       "mine", "r (this computer).txt", true, 1},
      {"a numbered fallback name holds it",
       {{true, "r.txt", "theirs"},
        {true, "r (this computer).txt", "other"},
        {true, "r (this computer 3).txt", "mine"}},
       "mine", "r (this computer 3).txt", true, 1},
      {"same content at the top level", {{false, "r.txt", "mine"}, {true, "r.txt", "theirs"}},
       "mine", "r (this computer).txt", false, 2},
      {"sent in parts", {{true, "r.txt", big}}, big, "r.txt", true, 0},
      {"kept out by the caller", {{true, "r.txt", "mine"}}, "mine", "r (this computer).txt",
       false, 2, true},
  };
  for (const Case& c : cases) {
    const std::string box = service.add_folder(std::nullopt, "Box");
    std::vector<std::string> ids;
    for (const auto& [in_box, name, content] : c.there)
      ids.push_back(service.add_file(in_box ? std::optional(box) : std::nullopt, name, content));
    // Planting is done and the log is emptied, so the count below starts at zero for each case.
    service.clear_requests();
    const cloud::TakeFound none = [](const cloud::RemoteNode&) { return false; };
    auto node = cloud::upload_new(client, token, box, local("r.txt", c.content), "r.txt", true,
                                  c.kept_out ? none : nullptr);
    ASSERT_TRUE(node) << c.what << ": " << node.error();
    EXPECT_EQ(node->name, c.result) << c.what;
    EXPECT_EQ(service.content(node->id), c.content) << c.what;
    EXPECT_EQ(service.requests("upload").size(), c.uploads) << c.what;
    // The returned id is among the planted ones exactly when an existing file was adopted. The
    // name alone would not show this, as a new upload can bear a name the case also expects.
    EXPECT_EQ(std::ranges::find(ids, node->id) != ids.end(), c.adopted) << c.what;
    for (const std::string& id : ids) service.remove_node(id);
    service.remove_node(box);
  }
}

// When the fallback names are taken too (nested conflicts, other files, a folder, a file whose
// content the tree does not tell), the file goes up under the first free one: an upload whose
// name is taken never fails for good.
TEST_F(UploadTest, TakenFallbackNamesArePassedOverForTheFirstFreeOne) {
  // A hashless file is one whose tree entry lacks the SHA-256: it occupies its name, but its
  // content cannot be compared, so it cannot stand for the upload.
  enum class Kind { file, hashless, folder };
  struct There {
    std::string name, content;
    Kind kind = Kind::file;
  };
  struct Case {
    const char* what;
    std::string upload_name;
    std::vector<There> there;
    std::string result;
    std::string content = "mine";
  };
  // With the notes 1, 2 and 4 taken, the gap at 3 is used, not 5. A name that already ends in the
  // note gets a second one, and the numbering runs in the second. "02" is not how the numbering
  // writes 2, so that file is neither adopted for its equal content nor counted as taking "(this
  // computer 2)".
  const Case cases[] = {
      {"the noted name holds another file",
       "r.txt",
       {{"r.txt", "theirs"}, {"r (this computer).txt", "other"}},
       "r (this computer 2).txt"},
      {"the first gap",
       "r.txt",
       {{"r.txt", "theirs"},
        {"r (this computer).txt", "a"},
        {"r (this computer 2).txt", "b"},
        {"r (this computer 4).txt", "c"}},
       "r (this computer 3).txt"},
      {"a conflict's local version under a nested note",
       "r (this computer).txt",
       {{"r (this computer).txt", "a"}, {"r (this computer) (this computer).txt", "b"}},
       "r (this computer) (this computer 2).txt"},
      {"a folder, and the same content without a hash",
       "r.txt",
       {{"r.txt", "theirs"},
        {"r (this computer).txt", "", Kind::folder},
        {"r (this computer 2).txt", "mine", Kind::hashless}},
       "r (this computer 3).txt"},
      {"the same content under a name that is no fallback",
       "r.txt",
       {{"r.txt", "theirs"}, {"r (this computer).txt", "a"}, {"r (this computer 02).txt", "mine"}},
       "r (this computer 2).txt"},
      {"sent in parts", "r", {{"r", "theirs"}}, "r (this computer)", pattern(kPart + 1)},
  };
  for (const Case& c : cases) {
    const std::string box = service.add_folder(std::nullopt, "Box");
    std::vector<std::string> ids;
    for (const There& t : c.there) {
      if (t.kind == Kind::folder) {
        ids.push_back(service.add_folder(box, t.name));
        continue;
      }
      ids.push_back(service.add_file(box, t.name, t.content));
      if (t.kind != Kind::hashless) continue;
      // The entry is copied, stripped of its hash and put back under the same id, so the name
      // stays taken while the content becomes unknown to the uploader.
      auto node = *service.node(ids.back());
      node.sha256.reset();
      service.put_node(node);
    }
    // The local file is called "upload" in every case, so the expected names can come from
    // upload_name alone.
    auto node = cloud::upload_new(client, token, box, local("upload", c.content), c.upload_name,
                                  true);
    ASSERT_TRUE(node) << c.what << ": " << node.error();
    EXPECT_EQ(node->name, c.result) << c.what;
    EXPECT_EQ(node->parent_id, box) << c.what;
    EXPECT_EQ(service.content(node->id), c.content) << c.what;
    EXPECT_EQ(std::ranges::find(ids, node->id), ids.end()) << c.what;
    for (const std::string& id : ids) service.remove_node(id);
    service.remove_node(node->id);
    service.remove_node(box);
  }
}

TEST_F(UploadTest, SecondClashAndReplacementClashReturnTheServiceText) {
  // The forced 409 is not enough for a second request: the name must also be found taken in the
  // folder's listing. This file makes it so, and its different content keeps it from being
  // adopted.
  service.add_file(folder, "a.txt", "theirs");
  service.force("upload", {409, R"({"error":"Taken"})"});
  service.force("replace", {409, R"({"error":"Locked"})"});
  const fs::path file = local("a.txt", "a");
  // Two requests go out, a.txt and then the first fallback name, and both meet the forced 409.
  // With retrying off, the next call adds a single request, which brings the total to 3.
  EXPECT_EQ(upload(file), std::unexpected(std::string("Taken")));
  EXPECT_EQ(service.requests("upload").size(), 2u);
  EXPECT_EQ(upload(file, false), std::unexpected(std::string("Taken")));
  EXPECT_EQ(service.requests("upload").size(), 3u);
  EXPECT_EQ(cloud::replace_remote(client, token, "n0001", file),
            std::unexpected(std::string("Locked")));
  EXPECT_EQ(service.requests("replace").size(), 1u);
}

TEST_F(UploadTest, FailuresMapToTheirTexts) {
  const fs::path file = local("a.txt", "a");
  // Opening the file fails before any request is made, so the error is the file system's text and
  // the service's log stays empty.
  EXPECT_EQ(upload(home.sync_dir() / "missing.txt"),
            std::unexpected(std::string("No such file or directory")));
  EXPECT_TRUE(service.requests().empty());
  // A 200 reply is not enough: a node with nothing but an id is not usable, and the upload counts
  // as not stored. An error reply that is a web page instead of the service's JSON has no "error"
  // text to show and reads as not connected, like a stopped service below.
  service.force("upload", {200, R"({"node":{"id":"n1"}})"}, 1);
  EXPECT_EQ(upload(file), std::unexpected(kNotStored));
  service.force("upload", {500, "<html>down</html>", "text/html"}, 1);
  EXPECT_EQ(upload(file), std::unexpected(std::string(cloud::kNotConnected)));
  service.stop();
  EXPECT_EQ(upload(file), std::unexpected(std::string(cloud::kNotConnected)));
}

TEST_F(UploadTest, ReplacementKeepsTheIdAndUsesTheLocalName) {
  const std::string id = service.add_file(folder, "draft.md", "old");
  const std::pair<std::string, std::string> cases[] = {
      {"draft.md", "draft.md"},
      {"bad\xff.md", "file"},  // a name that is not UTF-8 goes as "file"
  };
  for (const auto& [name, sent_name] : cases) {
    // The content differs per case, so a second replacement that changed nothing would fail the
    // content check.
    const std::string content = "new for " + name;
    auto node = cloud::replace_remote(client, token, id, local(name, content));
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(node->id, id);
    EXPECT_EQ(service.content(id), content);
    const auto sent = service.requests("replace").back();
    EXPECT_EQ(field_names(sent), (std::vector<std::string>{"action", "id", "file"}));
    EXPECT_EQ(value_of(sent, "action"), "replace");
    EXPECT_EQ(value_of(sent, "id"), id);
    EXPECT_EQ(sent.field("file")->filename, sent_name);
  }
}

// The limit is inclusive: 4194304 bytes still go in one request. The next test, with one byte
// more, is the other side of the boundary.
TEST_F(UploadTest, ExactlyOnePartSizeGoesWhole) {
  const std::string content = pattern(kPart);
  auto node = upload(local("edge.bin", content));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->sha256, sha_of(content));
  EXPECT_EQ(service.requests("upload").size(), 1u);
  EXPECT_TRUE(service.requests("part").empty());
}

// 4194305 bytes split into a part of 4194304 at offset 0 and a part of 1 at offset 4194304. Both
// carry the same upload id, which is how the service joins them.
TEST_F(UploadTest, OneByteMoreGoesInTwoParts) {
  const std::string content = pattern(kPart + 1);
  const fs::path file = local("big.bin", content);
  auto node = upload(file);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->sha256, sha_of(content));
  EXPECT_EQ(service.content(node->id), content);

  const auto parts = service.requests("part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(field_names(parts[0]),
            (std::vector<std::string>{"action", "uploadId", "offset", "total", "name", "mode",
                                      "parentId", "file"}));
  EXPECT_EQ(value_of(parts[0], "action"), "part");
  EXPECT_EQ(value_of(parts[0], "offset"), "0");
  EXPECT_EQ(value_of(parts[0], "total"), "4194305");
  EXPECT_EQ(value_of(parts[0], "name"), "big.bin");
  EXPECT_EQ(value_of(parts[0], "mode"), "new");
  EXPECT_EQ(value_of(parts[0], "parentId"), folder);
  EXPECT_EQ(value_of(parts[0], "file"), content.substr(0, kPart));
  EXPECT_EQ(parts[0].field("file")->filename, "big.bin");
  // Unlike in a whole-file upload, the file field of a part has no content type.
  EXPECT_EQ(parts[0].field("file")->content_type, std::nullopt);
  EXPECT_EQ(value_of(parts[1], "offset"), "4194304");
  EXPECT_EQ(value_of(parts[1], "file"), content.substr(kPart));
  EXPECT_EQ(value_of(parts[1], "uploadId"), value_of(parts[0], "uploadId"));
  EXPECT_EQ(stored_part(key_of(file, kPart + 1)), std::nullopt);  // finished: forgotten
}

// A replacement keeps the parentId field but leaves it empty, and adds the replaced id after the
// file field.
TEST_F(UploadTest, ReplacementInPartsCarriesTheIdLast) {
  const std::string id = service.add_file(folder, "big.bin", "old");
  const std::string content = pattern(kPart + 10, 3);
  auto node = cloud::replace_remote(client, token, id, local("big.bin", content));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->id, id);
  EXPECT_EQ(service.content(id), content);
  const auto parts = service.requests("part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(field_names(parts[1]),
            (std::vector<std::string>{"action", "uploadId", "offset", "total", "name", "mode",
                                      "parentId", "file", "id"}));
  EXPECT_EQ(value_of(parts[1], "mode"), "replace");
  EXPECT_EQ(value_of(parts[1], "parentId"), "");
  EXPECT_EQ(value_of(parts[1], "id"), id);
}

TEST_F(UploadTest, ResumesFromTheStoredOffset) {
  // The resume offset is two full parts, 2 * 4194304 = 8388608. The 1611392 bytes left fit into
  // one part, so a correct resume sends a single request.
  const uint64_t size = 10000000, resume = 8388608;
  const std::string content = pattern(size, 5);
  const fs::path file = local("video.mp4", content);
  const std::string upload_id(32, 'a');
  store_part(key_of(file, size), upload_id, resume);
  // The service's half of the broken-off upload, matching the planted row in id and length. The
  // final hash spans the whole file, including the 8388608 bytes that this call does not send.
  service.put_part({upload_id, size, "new", "video.mp4", folder, "", 0}, content.substr(0, resume));

  auto node = upload(file);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->sha256, sha_of(content));
  const auto parts = service.requests("part");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(value_of(parts[0], "uploadId"), upload_id);
  EXPECT_EQ(value_of(parts[0], "offset"), "8388608");
  EXPECT_EQ(value_of(parts[0], "total"), "10000000");
  EXPECT_EQ(value_of(parts[0], "file"), content.substr(resume));  // 1,611,392 bytes
  EXPECT_EQ(stored_part(key_of(file, size)), std::nullopt);
}

TEST_F(UploadTest, RefusedPartKeepsTheRowAndTheNextCallResumes) {
  const std::string content = pattern(kPart + 1, 7);
  const fs::path file = local("big.bin", content);
  // The second part is refused: the first one's confirmed offset stays stored.
  service.on_transfer([&](const devservice::Transfer& t) {
    if (t.action == "part" && service.requests("part").size() == 1)
      service.force("part", {500, R"({"error":"Busy"})"}, 1);
  });
  EXPECT_EQ(upload(file), std::unexpected(std::string("Busy")));
  const auto row = stored_part(key_of(file, kPart + 1));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->offset, static_cast<int64_t>(kPart));

  // The hook is removed before the second call, which must resume and finish. Its one request is
  // the third in the log, after the two of the first call, and holds the last byte of the file.
  service.on_transfer(nullptr);
  auto node = upload(file);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(service.content(node->id), content);
  const auto parts = service.requests("part");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(value_of(parts[2], "uploadId"), row->upload_id);
  EXPECT_EQ(value_of(parts[2], "offset"), "4194304");
  EXPECT_EQ(value_of(parts[2], "file"), content.substr(kPart));
}

// A caller's step holds a write transaction on its own connection (as the sync pass does) and
// lets it go only when asked, just before parts: a file over the part size keeps its progress
// rows (the second part is refused here, so the first one's offset must be stored), a file that
// goes whole never asks, and a refusal to let go sends nothing in parts.
TEST_F(UploadTest, ACallerIsAskedToLetItsStepGoJustBeforeParts) {
  struct Case {
    const char* what;
    uint64_t size;
    bool let_go;
    size_t asked;
    std::optional<int64_t> stored_offset;
    std::optional<std::string> error;
  };
  // At exactly the part size the callback is not asked. One byte more and it is asked once; the
  // first part is then confirmed and its offset 4194304 stored before the second is refused. When
  // the callback fails, its own text is the result and no row is left.
  const Case cases[] = {
      {"whole", kPart, true, 0, std::nullopt, std::nullopt},
      {"in parts", kPart + 1, true, 1, kPart, "Busy"},
      {"the step cannot be let go", kPart + 1, false, 1, std::nullopt, "disk I/O error"},
  };
  for (const Case& c : cases) {
    auto step_db = cloud::open_db();
    ASSERT_TRUE(step_db);
    auto step = cloud::Transaction::begin(step_db->get());
    ASSERT_TRUE(step);
    // Writing a row inside the step makes its transaction hold the store for writing, so the
    // upload's progress rows, saved over another connection, would have to wait until it is
    // committed.
    ASSERT_TRUE(cloud::save_part(step_db->get(), std::string("step of ") + c.what, "x", 0));

    const fs::path file = local(std::string(c.what) + ".bin", pattern(c.size, 9));
    service.clear_requests();
    service.on_transfer([&](const devservice::Transfer& t) {
      if (t.action == "part" && service.requests("part").size() == 1)
        service.force("part", {500, R"({"error":"Busy"})"}, 1);
    });
    size_t asked = 0, parts_when_asked = 0;
    const cloud::BeforeParts let_go = [&]() -> Result<void> {
      ++asked;
      // Notes how many parts had gone out when the callback ran. It must be 0: asking later would
      // mean that a part was sent while the caller's transaction still blocked the progress rows.
      parts_when_asked = service.requests("part").size();
      if (!c.let_go) return fail("disk I/O error");
      return step->commit();
    };
    auto node = cloud::upload_new(client, token, folder, file, file.filename().string(), true,
                                  nullptr, let_go);
    service.on_transfer(nullptr);

    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(parts_when_asked, 0u) << c.what;
    if (c.error) EXPECT_EQ(node, std::unexpected(*c.error)) << c.what;
    else EXPECT_TRUE(node) << c.what;
    const auto row = stored_part(key_of(file, c.size));
    EXPECT_EQ(row ? std::optional(row->offset) : std::nullopt, c.stored_offset) << c.what;
    if (!c.let_go) {
      EXPECT_TRUE(service.requests("part").empty()) << c.what;
    }
  }
}

TEST_F(UploadTest, RewrittenFileStartsAfresh) {
  const uint64_t size = kPart + 100;
  const fs::path file = home.sync_dir() / "big.bin";
  write_at(file, pattern(size, 1), 1700000000);
  // Taken before the rewrite, since the key follows the file's current time. Name and size stay
  // the same, so the two keys differ in their last field alone: 1700000000000000000 against
  // 1700000100000000000.
  const std::string old_key = key_of(file, size);
  const std::string upload_id(32, 'b');
  store_part(old_key, upload_id, kPart);
  // The service still holds the first 4194304 bytes of the old content and could go on from there,
  // so it is the changed key that makes the new call begin at 0.
  service.put_part({upload_id, size, "new", "big.bin", folder, "", 0}, pattern(kPart, 1));

  const std::string rewritten = pattern(size, 2);  // same size, same name, new content
  write_at(file, rewritten, 1700000100);
  auto node = upload(file);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(service.content(node->id), rewritten);
  const auto parts = service.requests("part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(value_of(parts[0], "offset"), "0");
  EXPECT_NE(value_of(parts[0], "uploadId"), upload_id);
  EXPECT_TRUE(stored_part(old_key));  // no longer matches; left alone
}

TEST_F(UploadTest, UnusableStoredRowsStartAfresh) {
  const uint64_t size = kPart + 1;
  const fs::path file = local("big.bin", pattern(size));
  const std::string good(32, 'c');
  // A stored id must be 32 lower-case hex characters, and a stored offset must lie from 0 to size
  // - 1. The rows miss this by one character in length, by a character outside the set, and by
  // offsets just below and just past the range.
  const std::pair<std::string, int64_t> rows[] = {
      {std::string(31, 'c'), 0},
      {std::string(33, 'c'), 0},
      {std::string(31, 'c') + "G", 0},
      {good, -1},
      {good, static_cast<int64_t>(size)},  // at the end: could never finish
      {good, static_cast<int64_t>(size) + 1},
  };
  for (const auto& [stored_id, offset] : rows) {
    SCOPED_TRACE(stored_id.size());
    SCOPED_TRACE(offset);
    store_part(key_of(file, size), stored_id, offset);
    // The forced refusal ends each pass after one part and keeps its row, so both the request and
    // the row can be examined.
    service.force("part", {500, R"({"error":"Busy"})"}, 1);
    EXPECT_EQ(upload(file), std::unexpected(std::string("Busy")));
    const auto sent = service.requests("part").back();
    EXPECT_EQ(value_of(sent, "offset"), "0");
    const std::string fresh = value_of(sent, "uploadId");
    EXPECT_NE(fresh, stored_id);
    EXPECT_EQ(fresh.size(), 32u);
    // The fresh id is stored with offset 0 even though no part was accepted: the row is written
    // before the first confirmation, so a later call can go on under the same id.
    const auto row = stored_part(key_of(file, size));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->upload_id, fresh);
    EXPECT_EQ(row->offset, 0);
  }
}

TEST_F(UploadTest, PartRefusedWithConflictForgetsTheUpload) {
  const uint64_t size = kPart + 1;
  const std::string content = pattern(size);
  const fs::path file = local("big.bin", content);
  store_part(key_of(file, size), std::string(32, 'd'), kPart);  // the service never saw it

  // Nothing is retried within the call, but the row is dropped. Were it kept, each later call
  // would offer the same unknown id and be refused again; without it the next call starts at 0 and
  // succeeds.
  EXPECT_EQ(upload(file), std::unexpected(std::string("This upload is not known")));
  EXPECT_EQ(stored_part(key_of(file, size)), std::nullopt);
  auto node = upload(file);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(service.content(node->id), content);
}

TEST_F(UploadTest, FinishedUploadMustHoldTheBytesSent) {
  const uint64_t size = kPart + 1;
  const std::string content = pattern(size);
  const fs::path file = local("big.bin", content);
  // The service holds other bytes before the resume offset than the file has.
  const std::string upload_id(32, 'e');
  store_part(key_of(file, size), upload_id, kPart);
  service.put_part({upload_id, size, "new", "big.bin", folder, "", 0}, pattern(kPart, 9));
  // The service finishes with seed 9 bytes in front of the file's last byte, so its hash differs
  // from the local one. This works because the hash also covers the part of the file before the
  // resume offset.
  EXPECT_EQ(upload(file), std::unexpected(kNotStored));
  EXPECT_EQ(stored_part(key_of(file, size)), std::nullopt);
  // Left in place, this file would keep the name big.bin taken for the uploads that follow.
  ASSERT_TRUE(service.remove_node(service.find("Docs/big.bin")->id));  // what it stored

  // Done after the first part, before the file's last byte was sent.
  service.force("part", {200, R"({"offset":4194305,"done":true,"node":{"id":"n9","name":"big.bin",)"
                              R"("kind":"file","size":4194305,"sha256":")" + sha_of(content) +
                              R"("}})"}, 1);
  // The reply names the right size and the right hash of the whole file, yet just 4194304 of the
  // 4194305 bytes have been sent. A matching reply that comes too early is still not accepted.
  EXPECT_EQ(upload(file), std::unexpected(kNotStored));
  EXPECT_EQ(stored_part(key_of(file, size)), std::nullopt);

  service.part_fault({0, true}, 1);  // done without a node
  EXPECT_EQ(upload(file), std::unexpected(kNotStored));
  EXPECT_EQ(stored_part(key_of(file, size)), std::nullopt);
}

TEST_F(UploadTest, EachPartIsReadFromTheConfirmedOffset) {
  const uint64_t size = kPart + 1;
  const std::string content = pattern(size, 4);
  const fs::path file = local("big.bin", content);
  // The service confirms 4194304 - 1000 = 4193304, so the second part starts there and has 1001
  // bytes. The 1000 bytes sent twice must enter the hash once, or the final comparison would fail.
  service.part_fault({1000, false}, 1);  // the service keeps 1000 bytes fewer of the first part

  auto node = upload(file);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(service.content(node->id), content);
  const auto parts = service.requests("part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(value_of(parts[1], "offset"), std::to_string(kPart - 1000));
  EXPECT_EQ(value_of(parts[1], "file"), content.substr(kPart - 1000));
}

TEST_F(UploadTest, OffsetThatDoesNotAdvanceEndsTheUpload) {
  const fs::path file = local("big.bin", pattern(kPart + 1));
  // Going on from an unchanged offset would send the same part without end, so the upload stops
  // after one request. The second reply is the opposite case: the offset is at the end, nothing is
  // left to send, and the service still does not say it is done.
  service.force("part", {200, R"({"offset":0,"done":false})"});
  EXPECT_EQ(upload(file), std::unexpected(kNotStored));
  EXPECT_EQ(service.requests("part").size(), 1u);
  service.force("part", {200, R"({"offset":4194305,"done":false})"});  // at the end, not done
  EXPECT_EQ(upload(file), std::unexpected(kNotStored));
  EXPECT_EQ(service.requests("part").size(), 2u);
}

// Whole-file transfers are bounded by their connection, head and stall limits, never by the
// client's total; a part keeps its own limit. The limits leave a loaded machine seconds to send
// a part of 4 MiB; the long delays pass them.
TEST_F(UploadTest, TimeLimitsOfEachKindOfRequest) {
  // The limits must be set before the client is made. The 500 ms delay is over the client's 200 ms
  // total but under the 5000 ms limits, so passing shows that the total does not apply; the 6000
  // ms delay is over those limits and fails.
  cloud::Timeouts t;
  t.client = 200ms;
  t.head = 5000ms;
  t.part = 5000ms;
  cloud::set_timeouts(t);
  platform::HttpClient short_client = cloud::http_client();
  const fs::path small = local("small.txt", "small");
  const fs::path big = local("big.bin", pattern(kPart + 1));
  auto send = [&](const fs::path& file) {
    return cloud::upload_new(short_client, token, folder, file, file.filename().string(), false);
  };

  service.delay("upload", 500ms, 1);
  EXPECT_TRUE(send(small));
  service.delay("upload", 6000ms, 1);
  EXPECT_EQ(send(small), std::unexpected(std::string(cloud::kNotConnected)));
  service.delay("part", 500ms, 1);
  EXPECT_TRUE(send(big));
  service.delay("part", 6000ms, 1);
  // The first upload has already stored big.bin in the folder. Renaming the local file gives the
  // next one a free name and a key of its own, with the same content.
  fs::rename(big, home.sync_dir() / "big2.bin");
  EXPECT_EQ(send(home.sync_dir() / "big2.bin"), std::unexpected(std::string(cloud::kNotConnected)));
  service.stop();
}

// One key asked three times in quick succession must give three ids, so that a restarted upload
// does not share its id with the one it replaces.
TEST(PartIds, AreFreshLowerCaseHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string id = cloud::fresh_part_id("|n1|a.bin|5000000|1");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

// An absent id leaves its place empty but keeps its separator, so the name is in the third place
// in both keys: "||a.bin" with neither id, "n7||a.bin" with a replaced one.
TEST(PartKeys, JoinTheUploadsIdentity) {
  EXPECT_EQ(cloud::part_key(std::nullopt, std::nullopt, "a.bin", 5000000, 17), "||a.bin|5000000|17");
  EXPECT_EQ(cloud::part_key("n7", std::nullopt, "a.bin", 5000000, 17), "n7||a.bin|5000000|17");
}

}  // namespace
