/*
 * Tests the update code in two layers: the pure rules for versions, names and JSON are called
 * directly, while checks and openings run over loopback HTTP. The Updates fixture pairs a local
 * service, which can be told to fail and logs its requests, with a fake desktop that records what
 * the opener was given. Tests therefore judge a call by its result, by the requests logged, by the
 * opener's calls and by the files left in the private folder. Two tests replace the service with
 * LargeReply and watch this process's peak memory, which includes the server's own share.
 */
#include "shell/update.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/transport.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/service_fixture.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// ---- versions and names: pure rules ----

TEST(VersionIsNewer, ComparesThreeLeadingNumbers) {
  const struct {
    const char* offered;
    bool newer;
  } cases[] = {
      {"0.1.21", false},      {"0.1.21.9", false}, {"0.1.021", false},
      {"0.1.21-beta", false}, {"0.1.3", false},    {"v1.0.0", false},
      {"", false},            {"0.1", false},      {"0..22", false},
      {"0.1.22", true},       {"0.2", true},       {"1", true},
      {"1.0.0", true},        {"0.1.22abc", true}, {"0.1.18446744073709551615", true},
      // A piece too large for 64 bits counts as 0, whatever follows.
      {"100000000000000000000.0.0", false}, {"0.1.18446744073709551616", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::version_is_newer(c.offered, "0.1.21"), c.newer) << c.offered;
  }
  // Empty pieces count: "1..2" is 1.0.2.
  EXPECT_TRUE(update::version_is_newer("1..3", "1.0.2"));
  EXPECT_FALSE(update::version_is_newer("1..2", "1.0.2"));
}

TEST(UpdateFileName, OnlyTheAddressesOwnNameCounts) {
  // The prefix has 9 bytes and the ending 4, so 66 letters between them give 79, the longest name
  // accepted, and 67 give the first one refused.
  const std::string name79 = "MERIDALE-" + std::string(66, 'a') + ".dmg";
  const std::string name80 = "MERIDALE-" + std::string(67, 'a') + ".dmg";
  ASSERT_EQ(name79.size(), 79u);
  const struct {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"/d/MERIDALE-0.1.22.dmg?sig=1", "MERIDALE-0.1.22.dmg"},
      {"/d/MERIDALE-0.1.22.exe", "MERIDALE-0.1.22.exe"},
      {"/MERIDALE-a_b.c.dmg", "MERIDALE-a_b.c.dmg"},
      {"/d/" + name79, name79},
      {"/d/" + name80, std::nullopt},
      {"/d/meridale-0.1.22.dmg", std::nullopt},
      {"/d/MERIDALE-0.1.22.DMG", std::nullopt},
      {"/d/setup.exe", std::nullopt},
      {"/get?file=setup.exe", std::nullopt},
      {"/d/MERIDALE-0.1 22.dmg", std::nullopt},
      {"/d/MERIDALE-é.dmg", std::nullopt},
      {"/terms.html", std::nullopt},
      {"/app/#files/n00001", std::nullopt},
      {"/app/", std::nullopt},
      // The path alone names the file: never the fragment, nor a "/" in the query.
      {"/app/#files/MERIDALE-view.exe", std::nullopt},
      {"/app/#MERIDALE-view.dmg", std::nullopt},
      {"/get?file=/d/MERIDALE-0.1.22.exe", std::nullopt},
      {"/d/MERIDALE-0.1.22.dmg#notes", "MERIDALE-0.1.22.dmg"},
      {"/d/MERIDALE-0.1.22.dmg?next=/d/x#y", "MERIDALE-0.1.22.dmg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::update_file_name("https://host" + c.path), c.name) << c.path;
  }
}

TEST(ReadRelease, ReadsTheObjectStrictly) {
  // The windows members must be read without trouble although nothing uses them, and the unknown
  // "other" shows that a nested value is skipped whole.
  const auto full = update::read_release(
      R"({"version":"0.2.0","title":"T","notes":["a","b"],"url":"u","windowsVersion":"9",)"
      R"("windowsTitle":"W","windowsNotes":[],"windowsUrl":"w","other":{"x":[1,null]}})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->version, "0.2.0");
  EXPECT_EQ(full->notes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->url, "u");

  // White space around the object is allowed, and members that are not given stay empty.
  const auto bare = update::read_release(R"( {"version":"1"} )");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->title, "");
  EXPECT_TRUE(bare->notes.empty());

  // Each body breaks one rule: a missing version, a repeated key, a wrong type, something other
  // than an object, text after the object, or an end that comes too early.
  const char* unreadable[] = {
      R"({"title":"no version"})",
      R"({"version":"1","version":"2"})",
      R"({"version":"1","title":null})",
      R"({"version":1})",
      R"({"version":"1","notes":["a",2]})",
      R"({"version":"1","windowsNotes":"not a list"})",
      R"({"version":"1","windowsUrl":"w","windowsUrl":"w"})",
      // Keys nobody reads may not come twice either, however they are written.
      R"({"version":"1","x":1,"x":2})",
      R"({"x":{},"version":"1","x":[]})",
      R"({"version":"1","x":1,"\u0078":1})",
      R"(["1"])",
      R"({"version":"1"} x)",
      R"({"version":"1")",
      "",
  };
  for (const char* body : unreadable) {
    EXPECT_FALSE(update::read_release(body).has_value()) << body;
  }
}

TEST(UpdateInfo, WritesEveryKeyInOrder) {
  // The quote in the title must come out escaped, and the spaces around the url must survive.
  update::UpdateInfo info{"0.1.21", "0.2", "T\"", {"n1", "n2"}, " u ", true, "M"};
  std::string out;
  update::write_json(out, info);
  EXPECT_EQ(out, R"({"current":"0.1.21","latest":"0.2","title":"T\"","notes":["n1","n2"],)"
                 R"("url":" u ","available":true,"message":"M"})");
}

// ---- against the service stand-in ----

class Updates : public testing_support::ServiceFixture {
 protected:
  Updates() {
    // A runtime folder nobody else may enter holds the private folder.
    fs::permissions(desktop.runtime_dir(), fs::perms::owner_all);
  }
  std::string origin() const { return service.origin(); }
  // Far below the 600 s default, so a download that hangs fails its test within seconds.
  static constexpr std::chrono::milliseconds kLimit{5000};
  fs::path folder() const { return desktop.runtime_dir() / "meridale-desktop"; }
  // Every entry of the download folder, by name.
  std::vector<std::string> folder_names() const {
    // A folder that was never made counts as empty, so tests can ask for "nothing left behind"
    // without knowing whether a download got as far as creating it.
    std::vector<std::string> names;
    if (!fs::exists(folder())) return names;
    for (const auto& e : fs::directory_iterator(folder()))
      names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // As a member of the derived class it is built after the service fixture and destroyed before
  // it.
  testing_support::FakeDesktop desktop;
};

TEST_F(Updates, CheckAnswersTheReleaseWithItsMessage) {
  // The first row has a url, yet an equal version still answers that nothing is available. In the
  // last row a url of blanks counts as no download, so the message says that it is not published
  // yet.
  const struct {
    std::string version, url;
    bool available;
    std::string message;
  } cases[] = {
      {"0.1.21", "x", false, "No updates available. Version 0.1.21 is the newest."},
      {"0.1.3", "", false, "No updates available. Version 0.1.21 is the newest."},
      {"v1.0.0", "", false, "No updates available. Version 0.1.21 is the newest."},
      {"0.1.22", "https://h/d/MERIDALE-0.1.22.dmg", true,
       "A newer version is ready. The new version is 0.1.22."},
      {"1.0", "   ", true,
       "A newer version is listed. The new version is 1.0. The download is not published yet."},
  };
  for (const auto& c : cases) {
    devservice::UpdateInfo release;
    release.version = c.version;
    release.url = c.url;
    release.title = "Title";
    release.notes = {"one", "two"};
    service.set_update(release);
    const auto info = update::check_update();
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->current, "0.1.21");
    EXPECT_EQ(info->latest, c.version);
    EXPECT_EQ(info->url, c.url);  // passed on untrimmed
    EXPECT_EQ(info->title, "Title");
    EXPECT_EQ(info->notes, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(info->available, c.available) << c.version;
    EXPECT_EQ(info->message, c.message);
  }
}

TEST_F(Updates, CheckAsksAfreshWithoutCachesOrToken) {
  // Taken just before and just after the check, these two times enclose the one the request must
  // carry in "t".
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(update::check_update().has_value());
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const auto logged = service.requests("update");
  ASSERT_EQ(logged.size(), 1u);
  const auto& r = logged[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/desktop-update.php");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("Pragma"), "no-cache");
  EXPECT_EQ(r.header("User-Agent"), "MERIDALE-Desktop/0.1.21");
  // The check is sent without the token header.
  EXPECT_FALSE(r.header("X-Meridale-Token").has_value());
  // "t" must be the only query parameter.
  ASSERT_EQ(r.query.size(), 1u);
  EXPECT_EQ(r.query[0].first, "t");
  const long long t = std::stoll(r.query[0].second);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(Updates, CheckFailuresAllSayNotConnected) {
  // The text is spelled out rather than taken from kNotConnected, so a change of the constant
  // shows up here.
  const auto not_connected = [&] {
    const auto info = update::check_update();
    return !info && info.error() == "Not connected. Wait some minutes.";
  };
  // The body alone would be a valid, newer release; only the status makes this check fail.
  service.force("update", {500, R"({"version":"9.9.9"})"}, 1);
  EXPECT_TRUE(not_connected()) << "a 500";
  service.force("update", {200, R"({"version":"9.9)"}, 1);
  EXPECT_TRUE(not_connected()) << "a cut body";
  service.force("update", {200, R"({"title":"no version"})"}, 1);
  EXPECT_TRUE(not_connected()) << "no version";
  service.drop_connection("update", false, 1);
  EXPECT_TRUE(not_connected()) << "a dropped connection";
  // Stopping comes last because the cases above need the service running.
  service.stop();
  EXPECT_TRUE(not_connected()) << "no service";
}

// A release of `size` bytes of JSON: version 0.1.22 and one long note.
std::string release_of_size(size_t size) {
  // The fixed text takes 33 bytes, so a size of 1048576 holds 1048543 letters. A size below 33
  // would wrap the subtraction round to a huge count.
  const std::string head = R"({"version":"0.1.22","notes":[")", tail = R"("]})";
  return head + std::string(size - head.size() - tail.size(), 'n') + tail;
}

TEST_F(Updates, AReplyLongerThanOneMiBIsNotRead) {
  // The limit itself is still read and one byte more is not. The bodies are all valid JSON, so
  // size alone decides the outcome.
  const struct {
    size_t size;
    bool read;
  } cases[] = {{size_t{1} << 20, true}, {(size_t{1} << 20) + 1, false}, {size_t{8} << 20, false}};
  for (const auto& c : cases) {
    service.force("update", {200, release_of_size(c.size)}, 1);
    const auto info = update::check_update();
    EXPECT_EQ(info.has_value(), c.read) << c.size;
    if (!c.read && !info) {
      EXPECT_EQ(info.error(), "Not connected. Wait some minutes.");
    }
  }
}

TEST_F(Updates, AddressesOffTheOriginAreRefusedUntouched) {
  const std::string o = origin();  // http://127.0.0.1:PORT
  const std::string https = "https://" + o.substr(7);
  // Several of these reach the same server or begin with the origin's text, yet none begins with
  // the exact origin followed by "/". Adding "0" changes the port, "@" turns the origin into user
  // information before another host, and "?" starts a query with no path.
  const std::string refused[] = {
      "",
      "   ",
      https + "/d/MERIDALE-0.1.22.dmg",
      "HTTP://" + o.substr(7) + "/d/MERIDALE-0.1.22.dmg",
      "http://localhost:" + std::to_string(service.port()) + "/d/MERIDALE-0.1.22.dmg",
      o,
      o + "0/d/MERIDALE-0.1.22.dmg",
      o + "@evil.example/d/MERIDALE-0.1.22.dmg",
      o + "?/MERIDALE-0.1.22.dmg",
  };
  for (const auto& address : refused) {
    const auto opened = update::open_update(address, kLimit);
    ASSERT_FALSE(opened.has_value()) << address;
    EXPECT_EQ(opened.error(), "That download is not from MERIDALE");
  }
  EXPECT_TRUE(service.requests().empty());
  // An opener runs detached and would report late, so an empty list is only worth something after
  // a short wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(desktop.calls().empty());
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(Updates, AnUpdateFileIsSavedPrivatelyAndShownNeverOpened) {
  const std::string bytes(300000, 'x');
  service.add_static("/d/MERIDALE-0.1.22.dmg", "application/octet-stream", bytes);
  // The folder and an older file of the same name exist beforehand, so the test also covers
  // replacing a finished download.
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all);
  write_file(folder() / "MERIDALE-0.1.22.dmg", "an older download");
  // White space around the address is trimmed; the query is not part of the name.
  ASSERT_TRUE(update::open_update("  " + origin() + "/d/MERIDALE-0.1.22.dmg?sig=1\n", kLimit));
  const fs::path saved = folder() / "MERIDALE-0.1.22.dmg";
  EXPECT_EQ(read_file(saved), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // never executable
  // One name proves that the partial file was renamed and not copied or left beside the result.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"MERIDALE-0.1.22.dmg"});
  ASSERT_EQ(service.requests("static").size(), 1u);
  // The query is cut off for the file name but still sent to the service.
  EXPECT_EQ(service.requests("static")[0].query_value("sig"), "1");
  // Without a file manager on the bus, the folder that holds it is opened; the file never is.
  EXPECT_EQ(desktop.wait_for_calls(1),
            (std::vector<std::vector<std::string>>{{folder().string()}}));
}

TEST_F(Updates, WebPagesGoToTheBrowserWithoutAFetch) {
  // Some of these look like update files but fail the name rule: "setup.exe" lacks the prefix, the
  // lower-case name does not match it, and "MERIDALE-view.exe" stands in the fragment.
  const std::string pages[] = {"/terms.html", "/privacy.html", "/app/#files",
                               "/app/#files/n00001", "/app/#files/MERIDALE-view.exe",
                               "/d/setup.exe", "/get?file=setup.exe", "/d/meridale-0.1.22.dmg"};
  // The added space must be trimmed, since the expected calls are without it.
  for (const auto& page : pages) ASSERT_TRUE(update::open_update(origin() + page + " ", kLimit));
  std::vector<std::vector<std::string>> expected;
  for (const auto& page : pages) expected.push_back({origin() + page});
  auto calls = desktop.wait_for_calls(std::size(pages));  // in any order: none is waited for
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(Updates, AFailedDownloadHandsTheAddressToTheBrowser) {
  const std::string address = origin() + "/d/MERIDALE-0.1.22.exe";
  // "not found" arranges nothing: no file was added under this address, so the service's own
  // answer is the failure.
  const struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"not found", [] {}},
      {"a redirect", [&] { service.force("static", {302, "elsewhere"}, 1); }},
      {"a server error", [&] { service.force("static", {500, "no"}, 1); }},
      {"a dropped connection", [&] { service.drop_connection("static", false, 1); }},
  };
  // The desktop's list grows across the cases, so each round waits for one call more and looks at
  // the last.
  size_t calls = 0;
  for (const auto& c : cases) {
    c.arrange();
    ASSERT_TRUE(update::open_update(address, kLimit)) << c.what;
    EXPECT_EQ(desktop.wait_for_calls(++calls).back(), std::vector<std::string>{address}) << c.what;
    EXPECT_TRUE(folder_names().empty()) << c.what;  // no partial file, no empty update file
  }
}

TEST_F(Updates, NoOpenerAnswersThatTheDownloadCouldNotBeOpened) {
  service.add_static("/d/MERIDALE-0.1.22.dmg", "application/octet-stream", "dmg");
  desktop.remove_opener();
  // Three ways to the same error: the first file is saved but cannot be shown, the page has no
  // browser, and the third file is not served, so its fallback to the browser fails too.
  for (const std::string page : {"/d/MERIDALE-0.1.22.dmg", "/terms.html", "/d/MERIDALE-0.1.23.dmg"}) {
    const auto opened = update::open_update(origin() + page, kLimit);
    ASSERT_FALSE(opened.has_value()) << page;
    EXPECT_EQ(opened.error(), "The download could not be opened");
  }
}

// The peak resident size of this process, in bytes, since the last reset_peak().
size_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The 6 characters of "VmHWM:" are cut off; stoull skips the blanks after them and stops
    // before the unit. The value is in units of 1024 bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// Writing 5 here makes Linux set the peak back to the current resident size. The temporary stream
// is flushed and closed at the end of the statement, so the reset is done on return.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A server on loopback whose every GET answers `size` bytes: `head`, then filler, then `tail`,
// made piece by piece (1 MiB at most), with its length given or, when `chunked`, not. It becomes
// the service origin.
class LargeReply {
 public:
  LargeReply(size_t size, std::string head, std::string tail, bool chunked)
      : size_(size), head_(std::move(head)), tail_(std::move(tail)) {
    // The handler keeps `this`, so the object must outlive the serving thread; the destructor sees
    // to that.
    source_.Get(".*", [this, chunked](const httplib::Request&, httplib::Response& res) {
      auto provide = [this](size_t offset, httplib::DataSink& sink) {
        // A chunked reply has no length to stop at, so done() has to mark its end.
        if (offset == size_) {
          sink.done();
          return true;
        }
        const std::string& bytes = piece(offset, std::min(kPiece, size_ - offset));
        return sink.write(bytes.data(), bytes.size());
      };
      if (chunked) {
        res.set_chunked_content_provider("application/json", provide);
      } else {
        res.set_content_provider(size_, "application/octet-stream",
                                 [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                   return provide(offset, sink);
                                 });
      }
    });
    // Binding before the thread starts makes the port known here; the wait that follows keeps a
    // test from connecting too early.
    const int port = source_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { source_.listen_after_bind(); });
    while (!source_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    // open_update accepts only addresses on the service origin, so the origin has to point at this
    // server first.
    EXPECT_TRUE(cloud::set_service_origin(origin_));
  }
  ~LargeReply() {
    // stop() makes listen_after_bind return, which lets join() finish; destroying a thread that
    // was not joined would end the program.
    source_.stop();
    serving_.join();
  }
  const std::string& origin() const { return origin_; }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  // The bytes from `offset` on, `n` of them, in one buffer used again and again (freed memory
  // would count towards the peak under the address sanitizer).
  const std::string& piece(size_t offset, size_t n) {
    buffer_.assign(n, 'm');
    // Copies only the part of the head that falls into this piece; for a piece that starts beyond
    // the head the loop does not run.
    for (size_t at = offset; at < std::min(offset + n, head_.size()); ++at)
      buffer_[at - offset] = head_[at];
    // For 64 MiB and a tail of 3 bytes this is 67108861; the last piece starts at 66060288, so the
    // tail lands at indexes 1048573 to 1048575. The tail must not be longer than the whole reply.
    const size_t tail_start = size_ - tail_.size();
    for (size_t at = std::max(offset, tail_start); at < offset + n; ++at)
      buffer_[at - offset] = tail_[at - tail_start];
    return buffer_;
  }

  size_t size_;
  std::string head_, tail_, origin_, buffer_;
  httplib::Server source_;
  std::thread serving_;
};

TEST_F(Updates, ALargeDownloadStreamsToDiskWithinAMemoryBound) {
  constexpr size_t kSize = size_t{256} << 20;
  LargeReply source(kSize, "", "", false);
  reset_peak();
  // Right after the reset the peak equals current use, so the later difference is what the
  // download added.
  const size_t before = peak_resident();
  const auto opened = update::open_update(source.origin() + "/d/MERIDALE-big.dmg",
                                          std::chrono::seconds(120));
  const size_t growth = peak_resident() - before;
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(fs::file_size(folder() / "MERIDALE-big.dmg"), kSize);
  // The bound leaves room for the server's buffer, which lives in this process too, but lies far
  // below the 256 MiB body.
  EXPECT_LT(growth, size_t{48} << 20) << "the body was held in memory";
}

// A reply that goes on and on (64 MiB of one note, its length never said) is cut at 1 MiB.
TEST_F(Updates, AnEndlessCheckReplyIsCutWithinAMemoryBound) {
  // Read to its end this reply would be a valid, newer release, so the error can only come from
  // cutting it.
  LargeReply source(size_t{64} << 20, R"({"version":"0.1.22","notes":[")", R"("]})", true);
  reset_peak();
  const size_t before = peak_resident();
  const auto info = update::check_update();
  const size_t growth = peak_resident() - before;
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "Not connected. Wait some minutes.");
  EXPECT_LT(growth, size_t{16} << 20) << "the reply was held in memory";
}

}  // namespace
