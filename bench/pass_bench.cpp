// pass_bench: how long a sync pass takes and how much memory it needs, beside the bare work
// underneath it (walking the folder, fetching the tree, plain transfers) timed in the same run,
// each figure printed as a ratio to its baseline with the goal it is held to.
//
// The stand-in service runs in a process of its own, forked first thing and driven over a socket
// pair: the figures of this process are the client's alone (its CPU, its memory) and the bare
// baselines'. Every scene gets a fresh temporary home folder (sync folder HOME/Meridale,
// support folder HOME/.local/share/MERIDALE with a device token in it) and a fresh service.
// Small files (BYTES each, distinct contents) lie round-robin in FOLDERS top-level folders.
//   idle   for each N of --files: N files on both sides, made directly on each, and passes run
//          until one changes nothing (the first adopts every file by its hash). Then:
//          warm   idle passes of cloud::run_sync in this process, its caches warm, against a
//                 recursive readdir+lstat of the sync folder plus a bare libcurl GET of the tree
//                 reply (same token header, same service); goal <= 1.5x.
//          cold   the first pass after a start: one pass in a fresh process of this program
//                 (nothing in memory, the store and whatever it keeps on disk as a real restart
//                 finds them), against the same baseline; goal <= 2x.
//          memory the growth of this process's peak resident size over a warm pass, per file;
//                 goal <= 0.7 KB (1 KB = 1000 bytes) per file. The fresh process's whole peak
//                 is printed beside it.
//   down   a first sync remote -> local: one pass downloads --first remote files, against a
//          bare libcurl loop of "action=download&id=..." GETs over one handle writing the same
//          files. Both sides download from one service, which downloads do not change.
//   up     a first sync local -> remote: the folders already agree, --first new local files
//          are uploaded by one pass, against a bare libcurl loop POSTing the same multipart
//          forms (parentId, name, file) over one handle. Each side has a scene of its own with
//          the same starting state. Both first syncs: goal >= 0.9x the baseline's files/s.
//   down, with icons   the first sync remote -> local again, once with a folder-icon helper
//          that fails and once with one that succeeds, each spending 130 ms of CPU to start as
//          the real one does; goal: the failing side within 1.3x the other's time.
// Warm runs alternate which side goes first, after one untimed warm-up of each side; first
// syncs alternate their order from run to run. Figures only: nothing here fails on time. A run
// fails (exit 1) only when a pass or transfer goes wrong, since its figures would then mean
// nothing. The sync folder and the store lie under --dir: a file system whose fsync is free
// (tmpfs) hides what the store's commits cost on a disk.
//
// Peak memory: before each measured side, free heap is handed back to the system (malloc_trim)
// and the process's peak resident size is reset to its current size (writing "5" to
// /proc/self/clear_refs); the growth is VmHWM afterwards minus VmRSS before. Where the reset is
// refused, getrusage's maximum RSS before and after stands in, which shows only growth beyond
// every earlier peak (marked ">="). A fresh process reports its own VmHWM.
//
//   pass_bench [--files N[,N...]] [--folders N] [--first N] [--bytes N] [--runs N]
//              [--first-runs N] [--only idle|down|up] [--dir PARENT] [--quick]
//     N may end in k (thousands). Defaults: --files 10k,100k --folders 1000 --first 10k
//     --bytes 1024 --runs 3 --first-runs 1; --quick is --files 1k,10k --folders 100 --first 1k.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "devservice/devservice.h"
#include "service/transport.h"
#include "state/helper_tool.h"
#include "state/icons.h"
#include "state/status.h"
#include "state/store.h"
#include "sync/pass.h"

namespace {

namespace fs = std::filesystem;
using bench::die;
using bench::Easy;
using bench::median;
using bench::Mime;
using bench::Slist;
using bench::TempFolder;
using bench::thread_cpu_seconds;
using Clock = std::chrono::steady_clock;

constexpr char kEmail[] = "bench@example.com";
constexpr size_t kMaxSettlePasses = 8;
constexpr char kOnePass[] = "--one-pass";  // the fresh process's mode: one pass, then its figures

// The goals the figures are held to.
constexpr double kIdleGoal = 1.5;         // warm idle pass / (walk + tree GET), at most
constexpr double kColdGoal = 2.0;         // first pass after a start / the same, at most
constexpr double kMemoryGoalBytes = 700;  // peak growth of an idle pass per file, at most
constexpr double kFirstSyncGoal = 0.9;    // files/s of a first sync / the bare loop's, at least
constexpr double kFailingIconGoal = 1.3;  // first sync with a failing icon helper / a working one

// ---- Options ----

struct Options {
  std::vector<uint64_t> idle_sizes{10000, 100000};
  uint64_t folders = 1000;
  uint64_t first = 10000;
  uint64_t bytes = 1024;
  int runs = 3;
  int first_runs = 1;
  std::string only;  // empty: every benchmark
  fs::path parent;
};

// Digits, optionally followed by k (thousands).
std::optional<uint64_t> parse_count(std::string_view text) {
  uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    unit = 1000;
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoull(std::string(text)) * unit;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "pass_bench: %s\n"
               "usage: pass_bench [--files N[,N...]] [--folders N] [--first N] [--bytes N]\n"
               "                  [--runs N] [--first-runs N] [--only idle|down|up]\n"
               "                  [--dir PARENT] [--quick]\n",
               why);
  std::exit(2);
}

uint64_t count_in(std::string_view text, uint64_t low, uint64_t high, const char* why) {
  auto n = parse_count(text);
  if (!n || *n < low || *n > high) usage(why);
  return *n;
}

std::vector<uint64_t> parse_sizes(std::string_view text) {
  std::vector<uint64_t> sizes;
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    sizes.push_back(count_in(text.substr(start, comma - start), 1, 10000000,
                             "--files takes counts of 1 to 10 million"));
    start = comma + 1;
  }
  return sizes;
}

void apply_option(Options& o, std::string_view arg,
                  const std::function<std::string_view()>& value) {
  if (arg == "--files") {
    o.idle_sizes = parse_sizes(value());
  } else if (arg == "--folders") {
    o.folders = count_in(value(), 1, 100000, "--folders takes 1 to 100k");
  } else if (arg == "--first") {
    o.first = count_in(value(), 1, 10000000, "--first takes 1 to 10 million");
  } else if (arg == "--bytes") {
    o.bytes = count_in(value(), 16, 4000000, "--bytes takes 16 to 4 million (one request each)");
  } else if (arg == "--runs") {
    o.runs = static_cast<int>(count_in(value(), 1, 100, "--runs takes 1 to 100"));
  } else if (arg == "--first-runs") {
    o.first_runs = static_cast<int>(count_in(value(), 1, 100, "--first-runs takes 1 to 100"));
  } else if (arg == "--only") {
    o.only = value();
    if (o.only != "idle" && o.only != "down" && o.only != "up")
      usage("--only takes idle, down or up");
  } else if (arg == "--dir") {
    o.parent = std::string(value());
  } else if (arg == "--quick") {
    o.idle_sizes = {1000, 10000};
    o.folders = 100;
    o.first = 1000;
  } else {
    usage("unknown option");
  }
}

Options parse_options(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.parent = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    apply_option(o, argv[i], [&]() -> std::string_view {
      if (i + 1 >= argc) usage("an option lacks its value");
      return argv[++i];
    });
  }
  return o;
}

bool wanted(const Options& o, std::string_view name) { return o.only.empty() || o.only == name; }

// ---- Files ----


void write_whole(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) die("cannot create " + path.string() + ": " + std::strerror(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- The tree of small files ----

// File i lies in folder i % folders, so the files spread evenly.
struct Layout {
  uint64_t files, folders, bytes;

  static std::string numbered(char letter, uint64_t n, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%c%0*llu", letter, width, static_cast<unsigned long long>(n));
    return text;
  }
  std::string folder_name(uint64_t f) const { return numbered('d', f, 4); }
  std::string file_name(uint64_t i) const { return numbered('f', i, 7) + ".txt"; }
  uint64_t folder_of(uint64_t i) const { return i % folders; }
  std::string rel(uint64_t i) const { return folder_name(folder_of(i)) + "/" + file_name(i); }

  // `bytes` bytes of text, different for every file so that no two share a hash.
  std::string content(uint64_t i) const {
    std::string text = "small file " + std::to_string(i) + "\n";
    while (text.size() < bytes) text += static_cast<char>('a' + (text.size() * 7 + i) % 26);
    text.resize(bytes);
    return text;
  }
};

struct RemoteTree {
  std::vector<std::string> folder_ids;
  std::vector<std::string> file_ids;  // by file index; empty when only folders were made
};

void write_local_files(const fs::path& sync_dir, const Layout& layout) {
  for (uint64_t f = 0; f < layout.folders; ++f)
    fs::create_directories(sync_dir / layout.folder_name(f));
  for (uint64_t i = 0; i < layout.files; ++i)
    write_whole(sync_dir / layout.rel(i), layout.content(i));
}

// ---- The stand-in in a process of its own ----

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) (out += out.empty() ? "" : " ") += w;
  return out;
}

// One command of the service process, answered in one line.
std::string serve_command(std::unique_ptr<devservice::DevService>& service,
                          const std::vector<std::string>& words) {
  const std::string& command = words.at(0);
  if (command == "start") {
    devservice::Settings settings;
    settings.accounts = {{kEmail, "bench-password", "Bench", "Free"}};
    settings.quota_bytes = std::stoull(words.at(1));
    service = std::make_unique<devservice::DevService>(settings);
    if (service->start() == 0) return "error the service did not start: " + service->error();
    service->keep_bodies(false);
    return service->origin() + " " + service->mint_token(kEmail);
  }
  if (!service) return "error no service";
  if (command == "seed") {  // FILES FOLDERS BYTES WITH_FILES -> folder ids | file ids
    const Layout layout{std::stoull(words.at(1)), std::stoull(words.at(2)),
                        std::stoull(words.at(3))};
    RemoteTree tree;
    for (uint64_t f = 0; f < layout.folders; ++f)
      tree.folder_ids.push_back(service->add_folder(std::nullopt, layout.folder_name(f)));
    if (words.at(4) == "1")
      for (uint64_t i = 0; i < layout.files; ++i)
        tree.file_ids.push_back(service->add_file(tree.folder_ids[layout.folder_of(i)],
                                                  layout.file_name(i), layout.content(i)));
    return joined(tree.folder_ids) + " | " + joined(tree.file_ids);
  }
  if (command == "clear") {
    service->clear_requests();
    return "ok";
  }
  if (command == "files") {
    uint64_t n = 0;
    for (const devservice::Node& node : service->nodes()) n += node.kind == "file";
    return std::to_string(n);
  }
  if (command == "connections") {
    std::set<int> ports;
    for (const devservice::LoggedRequest& r : service->requests()) ports.insert(r.client_port);
    return std::to_string(ports.size());
  }
  if (command == "stop") {
    service.reset();
    return "ok";
  }
  return "error unknown command " + command;
}

[[noreturn]] void serve_commands(int fd) {
  FILE* in = ::fdopen(fd, "r");
  FILE* out = ::fdopen(::dup(fd), "w");
  if (!in || !out) std::_Exit(1);
  std::unique_ptr<devservice::DevService> service;
  char* line = nullptr;
  size_t capacity = 0;
  while (::getline(&line, &capacity, in) > 0) {
    std::fprintf(out, "%s\n", serve_command(service, words_of(line)).c_str());
    std::fflush(out);
  }
  service.reset();
  std::_Exit(0);
}

// The stand-in service in a child process, forked before this process starts any thread.
class ServiceProcess {
 public:
  ServiceProcess() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("no socket pair");
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      ::close(pair[0]);
      serve_commands(pair[1]);
    }
    ::close(pair[1]);
    to_ = ::fdopen(pair[0], "w");
    from_ = ::fdopen(::dup(pair[0]), "r");
    if (!to_ || !from_) die("cannot talk to the service process");
  }
  ~ServiceProcess() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // A fresh service with the bench's account, in place of any earlier one: origin and token.
  std::pair<std::string, std::string> start(uint64_t quota_bytes) {
    const auto words = words_of(ask("start " + std::to_string(quota_bytes)));
    if (words.size() != 2) die("the service process did not start a service");
    return {words[0], words[1]};
  }
  RemoteTree seed(const Layout& layout, bool files) {
    const std::string answer = ask("seed " + std::to_string(layout.files) + " " +
                                   std::to_string(layout.folders) + " " +
                                   std::to_string(layout.bytes) + (files ? " 1" : " 0"));
    const size_t bar = answer.find('|');
    if (bar == std::string::npos) die("the service process did not seed the account");
    return {words_of(std::string_view(answer).substr(0, bar)),
            words_of(std::string_view(answer).substr(bar + 1))};
  }
  void clear_requests() { ask("clear"); }
  uint64_t file_count() { return std::stoull(ask("files")); }
  // Distinct client ports among the requests since clear_requests(): the connections used.
  uint64_t connections() { return std::stoull(ask("connections")); }
  void stop() { ask("stop"); }

 private:
  std::string ask(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    char* line = nullptr;
    size_t capacity = 0;
    const ssize_t n = ::getline(&line, &capacity, from_);
    std::string answer = n > 0 ? std::string(line, static_cast<size_t>(n) - 1) : "";
    std::free(line);
    if (n <= 0) die("the service process ended");
    if (answer.starts_with("error ")) die(answer.substr(6));
    return answer;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// ---- Scenes: a home folder, a signed-in token and a service of their own ----

// The client keeps process-wide state keyed by remote ids and paths; every scene starts a new
// service whose ids begin again, so that state starts afresh too.
void forget_client_state() {
  cloud::sync_cache::CACHE.update([](cloud::sync_cache::CacheMap& cache) { cache.clear(); });
  cloud::patch_status([](cloud::DesktopStatus& s) { s = cloud::DesktopStatus{}; });
  folder::icon_state::STATE.update([](std::string& last) { last.clear(); });
  folder::icon_state::FAILED.update([](auto& failed) { failed.reset(); });
  cloud::work_count::WORK = 0;
}

class Scene {
 public:
  Scene(ServiceProcess& service, const fs::path& root, uint64_t quota_bytes)
      : service_(service), root_(root) {
    const fs::path home = root_ / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    forget_client_state();
    std::tie(origin_, token_) = service_.start(quota_bytes);
    if (!cloud::set_service_origin(origin_)) die("origin refused: " + origin_);
    const fs::path support = home / ".local/share/MERIDALE";
    fs::create_directories(support);
    write_whole(support / "device.token", token_, 0600);
    // Built now, so that no timed pass meets the compiler; later paints only start it.
    if (!folder::icon_tool(support)) die("the stand-in folder-icon helper did not build");
  }
  ~Scene() {
    folder::wait_for_paints();  // painted in this scene's folder, before it goes
    service_.stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  ServiceProcess& service() { return service_; }
  const std::string& origin() const { return origin_; }
  const std::string& token() const { return token_; }
  fs::path sync_dir() const { return root_ / "home" / "Meridale"; }
  fs::path scratch() const { return root_ / "bare"; }

 private:
  ServiceProcess& service_;
  fs::path root_;
  std::string origin_, token_;
};

std::unique_ptr<Scene> new_scene(ServiceProcess& service, const fs::path& parent,
                                 const std::string& name, const Layout& layout) {
  return std::make_unique<Scene>(service, parent / name,
                                 layout.files * layout.bytes * 4 + (1ull << 30));
}

// ---- Passes ----

// One pass that must succeed without error lines; returns the work it did.
uint32_t checked_pass(const char* what) {
  if (auto done = cloud::run_sync(); !done) die(std::string(what) + ": " + done.error());
  const cloud::DesktopStatus status = cloud::snapshot();
  if (!status.errors.empty())
    die(std::string(what) + ": error line \"" + status.errors.front() + "\"");
  return cloud::work_count::WORK.load();
}

// Passes until one changes nothing; returns the wall time of each.
std::vector<double> settle(const char* what) {
  std::vector<double> times;
  while (times.size() < kMaxSettlePasses) {
    const auto start = Clock::now();
    const uint32_t work = checked_pass(what);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (work == 0) return times;
  }
  die(std::string(what) + ": the sync never settled");
}

// A helper that paints nothing and succeeds, built once per support folder: a pass then starts
// it on each change of the folder's mode, as it would start the real one.
void use_bench_icon_helper() {
  folder::set_icon_helper({"pass-bench-icon", "int main() { return 0; }\n",
                           "The folder icon could not be prepared", {}});
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}


// The fresh process: one pass that must change nothing; prints its wall and CPU seconds, the
// process's resident size before it and its peak (kB).
int one_pass_process(const char* origin) {
  bench::program = "pass_bench (fresh process)";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  use_bench_icon_helper();
  if (!cloud::set_service_origin(origin)) die(std::string("origin refused: ") + origin);
  const long before_kb = bench::status_kb("VmRSS");
  const double cpu = process_cpu_seconds();
  const auto start = Clock::now();
  if (checked_pass("first pass after a start") != 0) die("the first pass after a start did work");
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.6f %.6f %ld %ld\n", wall, process_cpu_seconds() - cpu, before_kb,
              bench::status_kb("VmHWM"));
  std::fflush(stdout);
  curl_global_cleanup();
  return 0;
}

struct FreshPass {
  double wall = 0, cpu = 0;
  long before_kb = 0, peak_kb = 0;
};

// Runs one pass in a new process of this program, which finds HOME as this one left it.
FreshPass fresh_process_pass(const Scene& scene) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("no pipe");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl("/proc/self/exe", "pass_bench", kOnePass, scene.origin().c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  FreshPass pass;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %lf %ld %ld", &pass.wall, &pass.cpu, &pass.before_kb,
                  &pass.peak_kb) != 4)
    die("the pass in a fresh process failed");
  return pass;
}

// ---- Measuring ----

struct Sample {
  double wall = 0, cpu = 0;
  long peak_kb = 0;
  bool exact = true;
};

Sample measure(const std::function<void()>& work) {
  const bench::PeakProbe probe;
  const double cpu = thread_cpu_seconds();
  const auto start = Clock::now();
  work();
  Sample s{std::chrono::duration<double>(Clock::now() - start).count(),
           thread_cpu_seconds() - cpu, 0, probe.exact()};
  s.peak_kb = probe.grown_kb();
  return s;
}

struct Summary {
  size_t count = 0;
  double wall = 0, cpu = 0, peak_kb = 0;
  bool exact = true;
  std::string runs;  // every run's wall time
};

Summary summarize(const std::vector<Sample>& samples) {
  std::vector<double> walls, cpus, peaks;
  Summary s;
  s.count = samples.size();
  for (const Sample& one : samples) {
    walls.push_back(one.wall);
    cpus.push_back(one.cpu);
    peaks.push_back(static_cast<double>(one.peak_kb));
    s.exact = s.exact && one.exact;
    char cell[32];
    std::snprintf(cell, sizeof cell, "%s%.3f", s.runs.empty() ? "" : " ", one.wall);
    s.runs += cell;
  }
  s.wall = median(walls);
  s.cpu = median(cpus);
  s.peak_kb = median(peaks);
  return s;
}

// Runs `sides` in turn `runs` times, the order reversed on every other run; an untimed warm-up
// of each comes first when asked for.
std::vector<std::vector<Sample>> alternate(int runs, bool warm_up,
                                           const std::vector<std::function<void()>>& sides) {
  if (warm_up)
    for (const auto& side : sides) side();
  std::vector<std::vector<Sample>> samples(sides.size());
  for (int run = 1; run <= runs; ++run) {
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t at = run % 2 ? k : sides.size() - 1 - k;
      samples[at].push_back(measure(sides[at]));
    }
  }
  return samples;
}

// ---- Bare libcurl ----


// One handle for a whole loop, with the headers the client sends too: its token, and no
// "100-continue" round trip.
struct BareClient {
  Easy easy;
  Slist headers;
  std::string endpoint;

  BareClient(const std::string& origin, const std::string& token)
      : easy(curl_easy_init()),
        headers(curl_slist_append(nullptr, ("X-Meridale-Token: " + token).c_str())),
        endpoint(origin + "/api/desktop.php") {
    if (!easy) die("curl_easy_init failed");
    curl_slist_append(headers.get(), "Expect:");
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, cloud::kUserAgent);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  }

  void perform(const char* what) {
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) die(std::string(what) + ": " + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) die(std::string(what) + ": HTTP " + std::to_string(status));
  }
};

size_t append_to_string(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t write_to_fd(char* data, size_t size, size_t count, void* fd) {
  const size_t total = size * count;
  for (size_t done = 0; done < total;) {
    const ssize_t n = ::write(*static_cast<int*>(fd), data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;  // libcurl then fails the transfer
    done += static_cast<size_t>(n);
  }
  return total;
}

// GETs the tree reply as the pass does (no query) and returns its length.
size_t bare_tree(const std::string& origin, const std::string& token) {
  BareClient bare(origin, token);
  std::string body;
  curl_easy_setopt(bare.easy.get(), CURLOPT_URL, bare.endpoint.c_str());
  curl_easy_setopt(bare.easy.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(bare.easy.get(), CURLOPT_WRITEDATA, &body);
  bare.perform("bare tree GET");
  return body.size();
}

// Downloads every file into `dir`, in the layout's folders, over one handle.
void bare_downloads(const std::string& origin, const std::string& token, const Layout& layout,
                    const RemoteTree& tree, const fs::path& dir) {
  BareClient bare(origin, token);
  for (uint64_t f = 0; f < layout.folders; ++f) fs::create_directories(dir / layout.folder_name(f));
  curl_easy_setopt(bare.easy.get(), CURLOPT_WRITEFUNCTION, write_to_fd);
  for (uint64_t i = 0; i < layout.files; ++i) {
    const std::string url = bare.endpoint + "?action=download&id=" + tree.file_ids[i];
    const fs::path target = dir / layout.rel(i);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + target.string());
    curl_easy_setopt(bare.easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(bare.easy.get(), CURLOPT_WRITEDATA, &fd);
    bare.perform("bare download");
    ::close(fd);
  }
}

void add_field(curl_mime* mime, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
}

// Uploads every local file of the layout from `sync_dir` into its remote folder, with the
// fields of the client's whole-file form, over one handle.
void bare_uploads(const std::string& origin, const std::string& token, const Layout& layout,
                  const RemoteTree& tree, const fs::path& sync_dir) {
  BareClient bare(origin, token);
  curl_easy_setopt(bare.easy.get(), CURLOPT_URL, bare.endpoint.c_str());
  curl_easy_setopt(bare.easy.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  std::string reply;
  curl_easy_setopt(bare.easy.get(), CURLOPT_WRITEDATA, &reply);
  for (uint64_t i = 0; i < layout.files; ++i) {
    const std::string bytes = read_whole(sync_dir / layout.rel(i));
    const std::string name = layout.file_name(i);
    const Mime mime(curl_mime_init(bare.easy.get()));
    add_field(mime.get(), "parentId", tree.folder_ids[layout.folder_of(i)]);
    add_field(mime.get(), "name", name);
    curl_mimepart* file = curl_mime_addpart(mime.get());
    curl_mime_name(file, "file");
    curl_mime_filename(file, name.c_str());
    curl_mime_type(file, "text/plain");
    curl_mime_data(file, bytes.data(), bytes.size());
    curl_easy_setopt(bare.easy.get(), CURLOPT_MIMEPOST, mime.get());
    reply.clear();
    bare.perform("bare upload");
  }
}

// ---- The local walk baseline ----

struct WalkCount {
  uint64_t files = 0, folders = 0;
};

// readdir and lstat of every entry, recursively, and nothing else.
void bare_walk(const std::string& dir, WalkCount& count) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) die("cannot open " + dir);
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;  // hidden entries are not synced (the folder's mark)
    const std::string path = dir + "/" + entry->d_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) die("cannot lstat " + path);
    if (S_ISDIR(st.st_mode)) {
      ++count.folders;
      bare_walk(path, count);
    } else {
      ++count.files;
    }
  }
  ::closedir(d);
}

// ---- The report ----

double mb(double kb) { return kb * 1024 / 1e6; }

void line(const char* name, const Summary& s, const std::string& extra) {
  std::printf("  %-34s %8.3f s  cpu %7.3f s  peak %s+%7.1f MB%s   runs (s): %s\n", name, s.wall,
              s.cpu, s.exact ? "" : ">=", mb(s.peak_kb), extra.c_str(), s.runs.c_str());
}

std::string per_file(double kb, uint64_t files) {
  char text[48];
  std::snprintf(text, sizeof text, " (%6.0f B/file)", kb * 1024 / static_cast<double>(files));
  return text;
}

std::string files_per_s(uint64_t files, double seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "  %8.0f files/s", static_cast<double>(files) / seconds);
  return text;
}

// Every figure held to a goal, printed together at the end of the run.
struct Figure {
  std::string name;
  double value;
  std::string unit;  // "x" for ratios, or the unit of the value
  bool at_most;      // the goal is an upper bound (else a lower one)
  double goal;
};
std::vector<Figure> figures;

void print_figure(const Figure& f) {
  const bool met = f.at_most ? f.value <= f.goal : f.value >= f.goal;
  std::printf("  %-46s %8.2f%-7s goal %s %.2f%-7s %s\n", f.name.c_str(), f.value, f.unit.c_str(),
              f.at_most ? "<=" : ">=", f.goal, f.unit.c_str(), met ? "met" : "NOT MET");
}

void add_figure(Figure f) {
  print_figure(f);
  figures.push_back(std::move(f));
}

// ---- 1. The idle pass: warm, after a start, its memory ----

struct IdleFigures {
  Summary pass, walk, get;
  std::vector<FreshPass> fresh;
  size_t reply_bytes = 0;
};

void report_idle(const Layout& layout, const IdleFigures& f) {
  const uint64_t n = layout.files;
  const std::string size = std::to_string(n) + " files";
  std::printf("\nidle pass, %llu files in %llu folders (medians of %zu timed runs; tree reply "
              "%.1f MB)\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(layout.folders),
              f.pass.count, static_cast<double>(f.reply_bytes) / 1e6);
  line("cloud::run_sync, nothing changed", f.pass, per_file(f.pass.peak_kb, n));
  line("baseline: readdir + lstat walk", f.walk, per_file(f.walk.peak_kb, n));
  line("baseline: bare libcurl tree GET", f.get, per_file(f.get.peak_kb, n));
  const double base = f.walk.wall + f.get.wall;
  std::printf("  baseline walk + GET: %.3f s; cpu of the pass thread / walk + GET thread: %.2f\n",
              base, f.pass.cpu / (f.walk.cpu + f.get.cpu));

  std::vector<double> walls, cpus, peaks, rises;
  std::string runs;
  for (const FreshPass& p : f.fresh) {
    walls.push_back(p.wall);
    cpus.push_back(p.cpu);
    peaks.push_back(static_cast<double>(p.peak_kb));
    rises.push_back(static_cast<double>(p.peak_kb - p.before_kb));
    char cell[32];
    std::snprintf(cell, sizeof cell, "%s%.3f", runs.empty() ? "" : " ", p.wall);
    runs += cell;
  }
  const double cold = median(walls);
  std::printf("  first pass after a start, fresh process: %.3f s  cpu (process) %.3f s  peak RSS "
              "%.1f MB (%.0f B/file), of it %.1f MB during the pass   runs (s): %s\n",
              cold, median(cpus), mb(median(peaks)), median(peaks) * 1024 / n,
              mb(median(rises)), runs.c_str());
  add_figure({"idle pass, warm, " + size + " / walk + GET", f.pass.wall / base, "x", true,
              kIdleGoal});
  add_figure({"first pass after a start, " + size + " / walk + GET", cold / base, "x", true,
              kColdGoal});
  add_figure({std::string("peak growth of a warm idle pass") + (f.pass.exact ? "" : " (>=") +
                  ", " + size,
              f.pass.peak_kb * 1024 / n, " B/file", true, kMemoryGoalBytes});
  std::fflush(stdout);
}

void bench_idle(ServiceProcess& service, const Options& o, uint64_t files,
                const fs::path& parent) {
  const Layout layout{files, o.folders, o.bytes};
  auto scene = new_scene(service, parent, "idle-" + std::to_string(files), layout);
  const auto seeded = Clock::now();
  service.seed(layout, true);
  const auto written = Clock::now();
  write_local_files(scene->sync_dir(), layout);
  const double seeding = std::chrono::duration<double>(written - seeded).count();
  const double writing = std::chrono::duration<double>(Clock::now() - written).count();
  const std::vector<double> passes = settle("settling pass");
  std::printf("\n[idle %llu] the service seeded in %.1f s, the local files written in %.1f s; "
              "they agree after %zu passes; the first took %.1f s (%.0f files/s), the last "
              "%.3f s\n",
              static_cast<unsigned long long>(files), seeding, writing, passes.size(),
              passes.front(), static_cast<double>(files) / passes.front(), passes.back());
  std::fflush(stdout);

  IdleFigures f;
  auto pass = [&] {
    scene->service().clear_requests();
    if (checked_pass("idle pass") != 0) die("an idle pass changed something");
  };
  auto walk = [&] {
    WalkCount count;
    bare_walk(scene->sync_dir().string(), count);
    if (count.files != files || count.folders != o.folders) die("the walk found another tree");
  };
  auto get = [&] {
    f.reply_bytes = bare_tree(scene->origin(), scene->token());
    scene->service().clear_requests();
  };
  const auto samples = alternate(o.runs, true, {pass, walk, get});
  f.pass = summarize(samples[0]);
  f.walk = summarize(samples[1]);
  f.get = summarize(samples[2]);
  for (int run = 0; run < o.runs; ++run) f.fresh.push_back(fresh_process_pass(*scene));
  report_idle(layout, f);
}

// ---- 2. First syncs ----

void report_first(const char* title, const Layout& layout, const Summary& client,
                  const char* client_name, const Summary& bare, const char* bare_name,
                  uint64_t connections) {
  std::printf("\n%s: %llu files of %llu bytes in %llu folders (medians of %zu runs)\n", title,
              static_cast<unsigned long long>(layout.files),
              static_cast<unsigned long long>(layout.bytes),
              static_cast<unsigned long long>(layout.folders), client.count);
  line(client_name, client, files_per_s(layout.files, client.wall));
  line(bare_name, bare, files_per_s(layout.files, bare.wall));
  std::printf("  cpu client/baseline %.2f; connections the pass used: %llu\n",
              client.cpu / bare.cpu, static_cast<unsigned long long>(connections));
  add_figure({std::string(title) + ", files/s / bare loop", bare.wall / client.wall, "x", false,
              kFirstSyncGoal});
  std::fflush(stdout);
}

// Remote -> local: both sides download from one service, which they do not change.
void bench_down(ServiceProcess& service, const Options& o, const fs::path& parent) {
  const Layout layout{o.first, o.folders, o.bytes};
  std::vector<Sample> client, bare;
  uint64_t connections = 0;
  for (int run = 1; run <= o.first_runs; ++run) {
    auto scene = new_scene(service, parent, "down-" + std::to_string(run), layout);
    const RemoteTree tree = service.seed(layout, true);
    auto pass = [&] {
      service.clear_requests();
      if (checked_pass("first pass") != layout.files) die("the first pass did other work");
      connections = service.connections();
    };
    auto loop = [&] {
      bare_downloads(scene->origin(), scene->token(), layout, tree, scene->scratch());
    };
    if (run % 2) {
      client.push_back(measure(pass));
      bare.push_back(measure(loop));
    } else {
      bare.push_back(measure(loop));
      client.push_back(measure(pass));
    }
    WalkCount count;
    bare_walk(scene->sync_dir().string(), count);
    if (count.files != layout.files) die("the first pass left another number of files");
  }
  report_first("first sync remote -> local", layout, summarize(client),
               "cloud::run_sync, one pass", summarize(bare), "bare libcurl GET loop",
               connections);
}

// Stand-ins for the real folder-icon helper, a GUI program that spends about 130 ms of CPU to
// start: each spends that, then succeeds, or fails as the real one does without a session bus.
folder::HelperTool costly_icon_helper(bool succeeds) {
  const std::string source = std::string(R"(#include <time.h>
int main() {
  timespec t{};
  do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t); while (t.tv_sec == 0 && t.tv_nsec < 130000000);
  return )") + (succeeds ? "0" : "1") + ";\n}\n";
  return {succeeds ? "pass-bench-icon-paints" : "pass-bench-icon-fails", source,
          "The folder icon could not be prepared", {}};
}

// Remote -> local again, with a folder-icon helper that fails beside one that succeeds, both as
// costly to start as the real one: a failing helper must not be started again for every file.
// Only the pass is timed; the paints it asked for are waited for afterwards.
void bench_down_icons(ServiceProcess& service, const Options& o, const fs::path& parent) {
  const Layout layout{o.first, o.folders, o.bytes};
  std::vector<Sample> paints, fails;
  for (int run = 1; run <= o.first_runs; ++run) {
    for (const bool succeeds : {run % 2 == 1, run % 2 == 0}) {
      folder::set_icon_helper(costly_icon_helper(succeeds));
      auto scene = new_scene(service, parent,
                             (succeeds ? "icon-paints-" : "icon-fails-") + std::to_string(run),
                             layout);
      service.seed(layout, true);
      const Sample s = measure([&] {
        if (checked_pass("first pass") != layout.files) die("the first pass did other work");
      });
      folder::wait_for_paints();
      (succeeds ? paints : fails).push_back(s);
    }
  }
  use_bench_icon_helper();
  const Summary ok = summarize(paints), failing = summarize(fails);
  std::printf("\nfirst sync remote -> local with a folder-icon helper of 130 ms CPU: %llu files "
              "(medians of %zu runs)\n",
              static_cast<unsigned long long>(layout.files), ok.count);
  line("cloud::run_sync, the helper succeeds", ok, files_per_s(layout.files, ok.wall));
  line("cloud::run_sync, the helper fails", failing, files_per_s(layout.files, failing.wall));
  add_figure({"first sync down, failing icon helper / succeeding", failing.wall / ok.wall, "x",
              true, kFailingIconGoal});
  std::fflush(stdout);
}

// A scene whose folders agree on both sides, with the layout's files new in the sync folder.
std::unique_ptr<Scene> upload_scene(ServiceProcess& service, const fs::path& parent,
                                    const std::string& name, const Layout& layout,
                                    RemoteTree& tree) {
  auto scene = new_scene(service, parent, name, layout);
  tree = service.seed(layout, false);
  settle("folder pass");
  write_local_files(scene->sync_dir(), layout);
  service.clear_requests();
  return scene;
}

// Local -> remote: each side uploads into a service of its own with the same starting state.
void bench_up(ServiceProcess& service, const Options& o, const fs::path& parent) {
  const Layout layout{o.first, o.folders, o.bytes};
  std::vector<Sample> client, bare;
  uint64_t connections = 0;
  for (int run = 1; run <= o.first_runs; ++run) {
    auto one_side = [&](bool pass_side) {
      RemoteTree tree;
      auto scene = upload_scene(service, parent,
                                (pass_side ? "up-pass-" : "up-bare-") + std::to_string(run),
                                layout, tree);
      const Sample s = measure([&] {
        if (!pass_side) {
          bare_uploads(scene->origin(), scene->token(), layout, tree, scene->sync_dir());
        } else if (checked_pass("first pass") != layout.files) {
          die("the first pass did other work");
        }
      });
      if (service.file_count() != layout.files) die("another number of uploads");
      if (pass_side) connections = service.connections();
      (pass_side ? client : bare).push_back(s);
    };
    one_side(run % 2 == 1);
    one_side(run % 2 == 0);
  }
  report_first("first sync local -> remote", layout, summarize(client),
               "cloud::run_sync, one pass", summarize(bare), "bare libcurl POST loop",
               connections);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == kOnePass) return one_pass_process(argv[2]);
  bench::program = "pass_bench";
  const Options options = parse_options(argc, argv);
  ServiceProcess service;  // first, while this process has no other thread
  curl_global_init(CURL_GLOBAL_DEFAULT);
  use_bench_icon_helper();
  const TempFolder temp(options.parent);
  std::printf("pass_bench in %s: files of %llu bytes, MB = 10^6 bytes, KB = 10^3 bytes; the "
              "service runs in a process of its own, so peak and cpu are the client's\n",
              temp.path().c_str(), static_cast<unsigned long long>(options.bytes));
  std::fflush(stdout);
  if (wanted(options, "idle"))
    for (const uint64_t files : options.idle_sizes)
      bench_idle(service, options, files, temp.path());
  if (wanted(options, "down")) {
    bench_down(service, options, temp.path());
    bench_down_icons(service, options, temp.path());
  }
  if (wanted(options, "up")) bench_up(service, options, temp.path());
  std::printf("\nsummary: each figure beside its goal\n");
  for (const Figure& f : figures) print_figure(f);
  curl_global_cleanup();
  return 0;
}
