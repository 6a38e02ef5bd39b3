#include "service/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "base/text.h"
#include "devservice/devservice.h"
#include "service/hash_pipe.h"
#include "service/transport.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kEmail[] = "ada@example.com";

// Deterministic content that differs at every position of a part or buffer.
std::string pattern(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
  return out;
}

TEST(ContentHash, KnownDigestsAcrossBufferBoundaries) {
  TempHome home;
  const std::pair<std::string, const char*> cases[] = {
      {"", kEmptySha},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, digest] : cases) {
    const fs::path file = home.path() / "f";
    write_file(file, content);
    EXPECT_EQ(cloud::file_sha256(file), digest) << content.size();
  }
}

TEST(ContentHash, UnreadableFilesGiveTheSystemText) {
  TempHome home;
  EXPECT_EQ(cloud::file_sha256(home.path() / "missing"),
            std::unexpected(std::string("No such file or directory")));
  EXPECT_EQ(cloud::file_sha256(home.path()), std::unexpected(std::string("Is a directory")));
}

TEST(ContentHash, HexEncodingIsLowerCaseHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
  EXPECT_EQ(platform::hex_encode(bytes), "000fa0ff5c");
}

TEST(PartPath, SitsBesideTheTarget) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"/s/a/report.pdf", "/s/a/report.pdf.meridpart"},
      {"/s/a/x.meridpart", "/s/a/x.meridpart.meridpart"},  // a comparison download's scratch file
      {"/s/a/\xff\xfe.txt", "/s/a/file.meridpart"},
      {"/s/a/", "/s/a/file.meridpart"},
  };
  for (const auto& [target, part] : cases) EXPECT_EQ(cloud::part_path(target), part) << target;
}

TEST(PartPath, FitsWheneverTheTargetsNameFits) {
  const auto part_name = [](const std::string& name) {
    const fs::path part = cloud::part_path(fs::path("/s/a") / name);
    EXPECT_EQ(part.parent_path(), "/s/a") << name;
    return part.filename().string();
  };
  // Up to 245 bytes the suffix simply follows the name.
  EXPECT_EQ(part_name(std::string(245, 'n')), std::string(245, 'n') + ".meridpart");

  // Longer names keep a shortened stem that still tells them apart.
  const std::string a = std::string(250, 'n') + "a";
  const std::string b = std::string(250, 'n') + "b";
  std::string accents = "x";  // then 127 two-byte characters: a cut must not split one
  for (int i = 0; i < 127; ++i) accents += "\u00e9";
  const std::vector<std::string> names = {std::string(246, 'n'), std::string(255, 'n'), a, b,
                                          accents};
  std::set<std::string> seen;
  for (const std::string& name : names) {
    const std::string part = part_name(name);
    EXPECT_LE(part.size(), 255u) << name;
    EXPECT_TRUE(part.ends_with(".meridpart")) << part;
    EXPECT_TRUE(text::valid_utf8(part)) << part;
    EXPECT_TRUE(seen.insert(part).second) << "shared partial name " << part;
    // A comparison download's scratch file is itself a partial name with one of its own.
    const std::string scratch_part = part_name(part);
    EXPECT_LE(scratch_part.size(), 255u);
    EXPECT_TRUE(scratch_part.ends_with(".meridpart"));
    EXPECT_TRUE(seen.insert(scratch_part).second) << "shared partial name " << scratch_part;
  }
}

devservice::Settings settings() {
  devservice::Settings s;
  s.accounts = {{kEmail, "secret", "Ada", "Free"}};
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(service.start(), 0) << service.error();
    ASSERT_TRUE(cloud::set_service_origin(service.origin()));
    token = service.mint_token(kEmail);
  }
  void TearDown() override { cloud::set_timeouts(cloud::Timeouts{}); }

  Result<std::string> download(const std::string& id, const fs::path& target) {
    return cloud::download_to(client, token, id, target);
  }

  TempHome home;
  devservice::DevService service{settings()};
  std::string token;
  platform::HttpClient client = cloud::http_client();
};

// A body that goes round the hash pipe's blocks more than once: it is hashed on its own thread.
constexpr size_t kPipedSize = cloud::HashPipe::kBlockSize * (cloud::HashPipe::kBlocks + 1) + 3;

TEST_F(DownloadTest, WritesTheTargetThroughItsPartialFile) {
  // One body held whole in memory until it ends, one that outgrows the buffer mid-body, one
  // hashed beside its receipt.
  std::vector<std::string> ids;
  for (const size_t size : {size_t{10}, size_t{300000}, kPipedSize}) {
    const std::string content = pattern(size, static_cast<unsigned>(size));
    const std::string id = service.add_file(std::nullopt, "a" + std::to_string(size), content);
    ids.push_back(id);
    const fs::path target = home.sync_dir() / "deep" / "er" / "a.bin";
    write_file(target, "old");

    auto hash = download(id, target);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, *service.node(id)->sha256);
    EXPECT_EQ(read_file(target), content);
    EXPECT_FALSE(fs::exists(cloud::part_path(target)));
    fs::remove_all(home.sync_dir());
  }
  const auto sent = service.requests("download");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, (std::vector<std::pair<std::string, std::string>>{
                               {"action", "download"}, {"id", ids[0]}}));
  EXPECT_EQ(sent[0].header("X-Meridale-Token"), token);
}

TEST_F(DownloadTest, CreatesTheFolderChainAndAcceptsAnEmptyBody) {
  const std::string id = service.add_file(std::nullopt, "empty", "");
  service.hash_header(devservice::HashHeader::Missing);
  const fs::path target = home.sync_dir() / "new" / "folder" / "empty";
  EXPECT_EQ(download(id, target), kEmptySha);
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(DownloadTest, AnnouncedHashDecidesWhetherTheTargetChanges) {
  using devservice::HashHeader;
  struct Case {
    HashHeader how;
    std::string custom;
    bool accepted;
  };
  const Case cases[] = {
      {HashHeader::Correct, "", true},
      {HashHeader::Missing, "", true},
      {HashHeader::Custom, "", true},              // empty: no announced hash
      {HashHeader::Custom, "abc\x01" "def", true},  // a control byte: no announced hash
      {HashHeader::Custom, "abc\xc3\xa9", true},   // a byte above "~": no announced hash
      {HashHeader::UpperCase, "", false},
      {HashHeader::Wrong, "", false},
  };
  for (const size_t size : {size_t{100000}, kPipedSize}) {
    const std::string content = pattern(size);
    const std::string id = service.add_file(std::nullopt, "doc" + std::to_string(size), content);
    const fs::path target = home.sync_dir() / "doc.txt";
    for (const Case& c : cases) {
      SCOPED_TRACE(size);
      SCOPED_TRACE(static_cast<int>(c.how));
      SCOPED_TRACE(c.custom);
      write_file(target, "previous");
      service.hash_header(c.how, c.custom, 1);
      auto hash = download(id, target);
      if (c.accepted) {
        EXPECT_EQ(hash, *service.node(id)->sha256);
        EXPECT_EQ(read_file(target), content);
      } else {
        EXPECT_EQ(hash, std::unexpected(std::string("The download did not match")));
        EXPECT_EQ(read_file(target), "previous");
      }
      EXPECT_FALSE(fs::exists(cloud::part_path(target)));
    }
  }
}

TEST_F(DownloadTest, ErrorRepliesLeaveNoFile) {
  struct Case {
    devservice::Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {{404, R"({"error":"This item was not found"})"}, "This item was not found"},
      {{403, R"({"error":""})"}, ""},
      {{500, "<html>down</html>", "text/html"}, "Not connected. Wait some minutes."},
      // An error body too long to hold in memory still leaves no partial file behind.
      {{500, "<html>" + std::string(200000, 'x') + "</html>", "text/html"},
       "Not connected. Wait some minutes."},
  };
  const std::string id = service.add_file(std::nullopt, "a.txt", "content");
  const fs::path target = home.sync_dir() / "sub" / "a.txt";
  for (const Case& c : cases) {
    service.force("download", c.reply, 1);
    EXPECT_EQ(download(id, target), std::unexpected(c.text));
    EXPECT_TRUE(fs::is_directory(target.parent_path()));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(cloud::part_path(target)));
  }
  service.stop();
  EXPECT_EQ(download(id, target), std::unexpected(std::string(cloud::kNotConnected)));
  EXPECT_FALSE(fs::exists(cloud::part_path(target)));
}

TEST_F(DownloadTest, PlantedLinkAtThePartialPathIsNotFollowed) {
  const std::string id = service.add_file(std::nullopt, "a.txt", pattern(70000));
  const fs::path target = home.sync_dir() / "a.txt";
  const fs::path victim = home.path() / "victim";
  write_file(victim, "keep me");
  fs::create_directories(home.sync_dir());
  fs::create_symlink(victim, cloud::part_path(target));

  ASSERT_TRUE(download(id, target));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(target), pattern(70000));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cloud::part_path(target))));
}

// A guarded download replaces only the local file the caller saw: a write to the target while
// the body arrives, or a file appearing where none was, keeps the local bytes.
TEST_F(DownloadTest, GuardedTargetIsReplacedOnlyWhenUnchanged) {
  const std::string content = pattern(300000);
  const std::string id = service.add_file(std::nullopt, "a.bin", content);
  const fs::path target = home.sync_dir() / "a.bin";
  struct Case {
    const char* what;
    bool target_before;   // a file lies at the target when the download starts
    bool write_midway;    // the target is written while the body arrives
    bool accepted;
  };
  const Case cases[] = {
      {"unchanged file", true, false, true},
      {"file edited meanwhile", true, true, false},
      {"still absent", false, false, true},
      {"file created meanwhile", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home.sync_dir());
    if (c.target_before) write_file(target, "mine");
    const auto expect =
        c.target_before ? *platform::identity_of(target) : cloud::kAbsentTarget;
    service.on_transfer([&](const devservice::Transfer& t) {
      if (c.write_midway && t.point == devservice::TransferPoint::DownloadMiddle)
        write_file(target, "edited by the user");
    });
    auto hash = cloud::download_to(client, token, id, target, expect);
    if (c.accepted) {
      EXPECT_EQ(hash, *service.node(id)->sha256);
      EXPECT_EQ(read_file(target), content);
    } else {
      EXPECT_EQ(hash, std::unexpected(std::string(cloud::kTargetChanged)));
      EXPECT_EQ(read_file(target), "edited by the user");
    }
    EXPECT_FALSE(fs::exists(cloud::part_path(target)));
  }
  service.clear_faults();
}

TEST(RenameNoReplace, AnyEntryAtTheTargetRefusesTheRename) {
  TempHome home;
  const fs::path from = home.path() / "from", to = home.path() / "to";
  write_file(from, "new");
  write_file(to, "old");
  EXPECT_EQ(cloud::rename_no_replace(from, to), std::unexpected(std::string("File exists")));
  fs::remove(to);
  fs::create_symlink(home.path() / "nowhere", to);  // dangling: still taken
  EXPECT_FALSE(cloud::rename_no_replace(from, to));
  EXPECT_EQ(read_file(from), "new");
  fs::remove(to);
  ASSERT_TRUE(cloud::rename_no_replace(from, to));
  EXPECT_EQ(read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

// A broken-off body leaves what came in the partial file; the next try starts that file afresh
// and hashes the whole body it receives, not what the broken one left.
TEST_F(DownloadTest, BodyBrokenOffKeepsTheTargetAndTheBytesReceived) {
  const std::pair<size_t, size_t> cases[] = {
      {300000, 100000},
      {kPipedSize, cloud::HashPipe::kBlockSize * 3 + 5},  // cut while blocks wait to be hashed
  };
  for (const auto& [size, cut] : cases) {
    SCOPED_TRACE(size);
    const std::string content = pattern(size, 3);
    const std::string id = service.add_file(std::nullopt, "a" + std::to_string(size), content);
    const fs::path target = home.sync_dir() / "a.bin";
    write_file(target, "previous");
    service.cut_download(cut, 1);

    auto hash = download(id, target);
    ASSERT_FALSE(hash);
    EXPECT_NE(hash.error(), cloud::kNotConnected);  // the HTTP client's own wording
    EXPECT_EQ(read_file(target), "previous");
    EXPECT_EQ(read_file(cloud::part_path(target)), content.substr(0, cut));

    EXPECT_EQ(download(id, target), *service.node(id)->sha256);
    EXPECT_EQ(read_file(target), content);
    EXPECT_FALSE(fs::exists(cloud::part_path(target)));
  }
}

TEST_F(DownloadTest, WriteFailureGivesTheFileSystemText) {
  const std::string id = service.add_file(std::nullopt, "big.bin", pattern(300000));
  const fs::path target = home.sync_dir() / "big.bin";
  fs::create_directories(home.sync_dir());
  // A file-size limit makes the partial file's writes fail the way a full disk would.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto hash = download(id, target);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(hash, std::unexpected(std::string("File too large")));
  EXPECT_FALSE(fs::exists(target));
}

// The client's 20 s default does not bound a long download: only the connection, the wait for
// the reply's head and a stall of the body do.
TEST_F(DownloadTest, TransferLimitsReplaceTheClientTotal) {
  cloud::Timeouts t;
  t.client = 200ms;
  t.connect = 2000ms;
  t.head = 3000ms;
  t.stall = 1000ms;
  cloud::set_timeouts(t);
  platform::HttpClient short_client = cloud::http_client();
  const std::string content = pattern(300000);
  const std::string id = service.add_file(std::nullopt, "slow.bin", content);
  const fs::path target = home.sync_dir() / "slow.bin";

  // A late head and a pause mid-body, each longer than the client's total.
  service.delay("download", 500ms, 1);
  std::atomic stall_at = devservice::TransferPoint::DownloadMiddle;
  std::atomic pause = 500ms;
  service.on_transfer([&](const devservice::Transfer& transfer) {
    if (transfer.point == stall_at) std::this_thread::sleep_for(pause.load());
  });
  auto slow = cloud::download_to(short_client, token, id, target);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(read_file(target), content);

  fs::remove(target);
  // A body that does not move for longer than the stall limit. (The stall is placed before the
  // first byte: the HTTP library measures the speed over a window of a few seconds.)
  stall_at = devservice::TransferPoint::DownloadHead;
  pause = 3000ms;
  auto stalled = cloud::download_to(short_client, token, id, target);
  EXPECT_FALSE(stalled);
  EXPECT_FALSE(fs::exists(target));
  service.stop();  // lets the hook's sleep end with the service
}

}  // namespace
