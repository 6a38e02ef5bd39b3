// transfer_bench: how fast the client moves a large file, beside what bare libcurl and OpenSSL
// reach on the same machine in the same run.
//
// Runs the in-process DevService on loopback in a fresh temporary folder, writes one test file of
// pseudo-random bytes, and times three pairs, each the client's own path against a baseline:
//   download  cloud::download_to        vs a bare libcurl GET of the same URL written to a file
//   upload    cloud::upload_new         vs a bare libcurl loop POSTing the same 4 MiB parts
//   hash      cloud::file_sha256        vs an EVP SHA-256 of the file read through one large buffer
// Every pair runs once untimed, then several times alternating which side goes first; each side's
// median wall time (as MB/s) and CPU time are printed with their ratios. The CPU time is that of
// every thread but the service's: the calling thread and any thread a side starts for itself (the
// client hashes on a thread of its own), with the calling thread's alone beside it. Figures only:
// nothing here fails on time. A run fails (exit 1) only when a transfer goes wrong, since its
// figures would then mean nothing.
//
//   transfer_bench [SIZE] [--size SIZE] [--dir PARENT] [--runs N] [--only NAME]
//     SIZE    bytes, or with K, M or G (binary multiples); default 1G; over 4 MiB, so the
//             upload goes in parts
//     PARENT  where the temporary folder is made; default $TMPDIR, else /tmp
//     N       timed runs of each pair, after one untimed warm-up run of each side; default 3
//     NAME    download, upload or hash: run that pair alone
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "devservice/devservice.h"
#include "service/download.h"
#include "service/transport.h"
#include "service/upload.h"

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
constexpr size_t kBaselineHashBuffer = 8u << 20;  // the hash baseline's one large read buffer
constexpr size_t kFillBuffer = 8u << 20;

// ---- Options ----

struct Options {
  uint64_t size = 1ull << 30;
  fs::path parent;
  int runs = 3;
  std::string only;  // empty: every pair
};

std::optional<uint64_t> parse_size(std::string_view text) {
  uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': unit = 1ull << 10; break;
      case 'm': case 'M': unit = 1ull << 20; break;
      case 'g': case 'G': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
      text.size() > 12)
    return std::nullopt;
  return std::stoull(std::string(text)) * unit;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "transfer_bench: %s\n"
               "usage: transfer_bench [SIZE] [--size SIZE] [--dir PARENT] [--runs N] [--only NAME]\n"
               "  SIZE: bytes, or with K, M or G; default 1G; must be over 4M\n"
               "  NAME: download, upload or hash\n",
               why);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.parent = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("an option lacks its value");
      return argv[++i];
    };
    std::optional<uint64_t> size;
    if (arg == "--dir") {
      o.parent = std::string(value());
    } else if (arg == "--runs") {
      auto n = parse_size(value());
      if (!n || *n < 1 || *n > 100) usage("--runs takes 1 to 100");
      o.runs = static_cast<int>(*n);
    } else if (arg == "--only") {
      o.only = value();
      if (o.only != "download" && o.only != "upload" && o.only != "hash")
        usage("--only takes download, upload or hash");
    } else if (arg == "--size" || !arg.starts_with("-")) {
      size = parse_size(arg == "--size" ? value() : arg);
      if (!size) usage("the size is not a number");
      o.size = *size;
    } else {
      usage("unknown option");
    }
  }
  if (o.size <= cloud::kPartSize) usage("the size must be over 4M, so the upload goes in parts");
  return o;
}

// ---- Files ----


void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("write: ") + std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Pseudo-random bytes (xorshift64*), so neither side can gain from compressible content.
void write_test_file(const fs::path& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path.string());
  std::vector<uint64_t> buffer(kFillBuffer / sizeof(uint64_t));
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < size;) {
    for (uint64_t& word : buffer) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      word = state * 0x2545F4914F6CDD1Dull;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kFillBuffer, size - done));
    write_all(fd, reinterpret_cast<const char*>(buffer.data()), n);
    done += n;
  }
  ::close(fd);
}

std::string read_whole(const fs::path& path, uint64_t size) {
  std::string bytes(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n <= 0) die("cannot read " + path.string());
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return bytes;
}

void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// ---- CPU time of the sides, without the service's ----

double seconds_of(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU clock of one thread of this process, by its thread id (the kernel's encoding of a
// per-thread clock, as pthread_getcpuclockid makes it).
clockid_t thread_clock(pid_t tid) { return static_cast<clockid_t>((~tid) << 3) | 6; }

// The service runs in this process: its threads are those other than the calling one that exist
// once it has been running for a while (it keeps a fixed pool). Everything else the process
// spends is the sides'.
std::vector<pid_t> service_threads() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) die("cannot list /proc/self/task");
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid > 0 && tid != ::gettid()) tids.push_back(tid);
  }
  ::closedir(dir);
  return tids;
}

std::vector<pid_t> g_service_threads;

// CPU time of the process less that of the service's threads: the calling thread's, and that of
// every thread a side starts, also once it has ended.
double sides_cpu_seconds() {
  double cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  for (const pid_t tid : g_service_threads) cpu -= seconds_of(thread_clock(tid));
  return cpu;
}

// ---- Timing and the report ----

// One timed run: wall time, the CPU time of the side (see sides_cpu_seconds) and of the calling
// thread alone, where libcurl's easy interface does its work. The service's threads are in
// neither, so they show a side's own cost even when the service is the bottleneck.
struct Sample {
  double wall = 0, cpu = 0, caller = 0;
};

Sample measure(const std::function<void()>& work) {
  const double cpu = sides_cpu_seconds(), caller = thread_cpu_seconds();
  const auto start = Clock::now();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(),
          sides_cpu_seconds() - cpu, thread_cpu_seconds() - caller};
}

double mb_per_s(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// Runs both sides once untimed, so neither meets the cold first run alone (the service's memory
// and the page cache warm up), then `runs` timed times, the baseline first on every other run.
struct Pair {
  std::vector<Sample> client, baseline;
};

Pair run_pair(int runs, const std::function<void(int)>& client,
              const std::function<void(int)>& baseline) {
  client(0);
  baseline(0);
  Pair times;
  for (int run = 1; run <= runs; ++run) {
    auto client_side = [&] { times.client.push_back(measure([&] { client(run); })); };
    auto baseline_side = [&] { times.baseline.push_back(measure([&] { baseline(run); })); };
    if (run % 2 == 1) {
      client_side();
      baseline_side();
    } else {
      baseline_side();
      client_side();
    }
  }
  return times;
}

struct Summary {
  double wall, cpu, caller;
  std::string runs;  // every run's wall time
};

Summary summarize(const std::vector<Sample>& samples) {
  std::vector<double> walls, cpus, callers;
  std::string runs;
  for (const Sample& s : samples) {
    walls.push_back(s.wall);
    cpus.push_back(s.cpu);
    callers.push_back(s.caller);
    char cell[32];
    std::snprintf(cell, sizeof cell, "%s%.3f", runs.empty() ? "" : " ", s.wall);
    runs += cell;
  }
  return {median(walls), median(cpus), median(callers), runs};
}

void report_line(const char* name, uint64_t bytes, const Summary& s) {
  std::printf("  %-28s %8.3f s %9.1f MB/s   cpu %6.3f s (caller %6.3f s)   runs (s): %s\n",
              name, s.wall, mb_per_s(bytes, s.wall), s.cpu, s.caller, s.runs.c_str());
}

void report(const char* title, uint64_t bytes, const Pair& times, const char* client_name,
            const char* baseline_name) {
  const Summary client = summarize(times.client), baseline = summarize(times.baseline);
  std::printf("\n%s (%llu bytes, medians of %zu runs; cpu: all the side's threads, caller: the "
              "calling thread alone)\n",
              title, static_cast<unsigned long long>(bytes), times.client.size());
  report_line(client_name, bytes, client);
  report_line(baseline_name, bytes, baseline);
  std::printf("  ratio client/baseline: throughput %.2f, cpu %.2f, caller cpu %.2f\n",
              baseline.wall / client.wall, client.cpu / baseline.cpu,
              client.caller / baseline.caller);
  std::fflush(stdout);
}

// ---- Bare libcurl ----


// The headers the client sends too: its token, and no "100-continue" round trip.
Slist bare_headers(const std::string& token) {
  Slist headers(curl_slist_append(nullptr, ("X-Meridale-Token: " + token).c_str()));
  curl_slist_append(headers.get(), "Expect:");
  return headers;
}

Easy bare_easy(const std::string& url, curl_slist* headers) {
  Easy easy(curl_easy_init());
  if (!easy) die("curl_easy_init failed");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, cloud::kUserAgent);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  return easy;
}

void perform(CURL* easy, const char* what) {
  const CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK) die(std::string(what) + ": " + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) die(std::string(what) + ": HTTP " + std::to_string(status));
}

size_t write_to_fd(char* data, size_t size, size_t count, void* fd) {
  write_all(*static_cast<int*>(fd), data, size * count);
  return size * count;
}

size_t append_to_string(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void bare_download(const std::string& origin, const std::string& token, const std::string& id,
                   const fs::path& target) {
  const Slist headers = bare_headers(token);
  const Easy easy = bare_easy(origin + "/api/desktop.php?action=download&id=" + id, headers.get());
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + target.string());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, write_to_fd);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &fd);
  perform(easy.get(), "bare download");
  ::close(fd);
}

// One part's bytes, read straight from the file by position as libcurl asks for them.
struct PartSource {
  int fd;
  uint64_t start, length, sent = 0;
};

size_t read_part(char* buffer, size_t size, size_t count, void* arg) {
  auto* s = static_cast<PartSource*>(arg);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, s->length - s->sent));
  if (want == 0) return 0;
  const ssize_t n = ::pread(s->fd, buffer, want, static_cast<off_t>(s->start + s->sent));
  if (n <= 0) return CURL_READFUNC_ABORT;
  s->sent += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

void add_field(curl_mime* mime, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
}

// The part form in the client's field order; the file part carries a file name and no type.
Mime part_form(CURL* easy, const std::string& upload_id, uint64_t total, const std::string& name,
               PartSource& source) {
  Mime mime(curl_mime_init(easy));
  add_field(mime.get(), "action", "part");
  add_field(mime.get(), "uploadId", upload_id);
  add_field(mime.get(), "offset", std::to_string(source.start));
  add_field(mime.get(), "total", std::to_string(total));
  add_field(mime.get(), "name", name);
  add_field(mime.get(), "mode", "new");
  add_field(mime.get(), "parentId", "");
  curl_mimepart* file = curl_mime_addpart(mime.get());
  curl_mime_name(file, "file");
  curl_mime_data_cb(file, static_cast<curl_off_t>(source.length), read_part, nullptr, nullptr,
                    &source);
  curl_mime_headers(file,
                    curl_slist_append(nullptr, ("Content-Disposition: form-data; name=\"file\"; "
                                                "filename=\"" + name + "\"").c_str()),
                    1);
  return mime;
}

std::string bare_upload_id() {
  static std::mt19937_64 random{std::random_device{}()};
  char id[33];
  std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return id;
}

// POSTs the file in 4 MiB parts on one easy handle and returns the stored node's reply.
nlohmann::json bare_upload(const std::string& origin, const std::string& token,
                           const fs::path& file, uint64_t size, const std::string& name) {
  const Slist headers = bare_headers(token);
  const Easy easy = bare_easy(origin + "/api/desktop.php", headers.get());
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + file.string());
  const std::string upload_id = bare_upload_id();
  std::string reply;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reply);
  nlohmann::json answer;
  for (uint64_t offset = 0; offset < size; offset += cloud::kPartSize) {
    PartSource source{fd, offset, std::min<uint64_t>(cloud::kPartSize, size - offset)};
    const Mime form = part_form(easy.get(), upload_id, size, name, source);
    curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, form.get());
    reply.clear();
    perform(easy.get(), "bare upload part");
    answer = nlohmann::json::parse(reply, nullptr, false);
  }
  ::close(fd);
  if (!answer.is_object() || answer.value("done", false) != true) die("bare upload not done");
  return answer["node"];
}

// ---- OpenSSL baseline ----

std::string evp_file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  std::vector<char> buffer(kBaselineHashBuffer);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  ::close(fd);
  return platform::hex_encode(std::span(digest, length));
}

// ---- The three pairs ----

struct Bench {
  devservice::DevService& service;
  std::string token;
  fs::path dir;
  fs::path file;
  uint64_t size;
  std::string sha256;  // of the test file
  int runs;
};

void bench_download(const Bench& b) {
  const std::string id = b.service.add_file(std::nullopt, "download.bin", read_whole(b.file, b.size));
  const fs::path target = b.dir / "downloaded.bin";
  auto client = [&](int) {
    platform::HttpClient http = cloud::http_client();
    auto got = cloud::download_to(http, b.token, id, target);
    if (!got) die("download_to: " + got.error());
    if (*got != b.sha256) die("download_to: wrong content");
  };
  auto baseline = [&](int) { bare_download(b.service.origin(), b.token, id, target); };
  auto after = [&](const std::function<void(int)>& side) {
    return [&, side](int run) {
      side(run);
      if (fs::file_size(target) != b.size) die("download: wrong size");
      remove_file(target);
      b.service.clear_requests();
    };
  };
  report("download", b.size, run_pair(b.runs, after(client), after(baseline)),
         "cloud::download_to", "bare libcurl GET to a file");
  b.service.remove_node(id);
}

// Checks a stored upload and removes it, so the service holds one copy of the file at most.
void settle_upload(const Bench& b, const std::string& id, const std::string& sha256,
                   const char* who) {
  if (sha256 != b.sha256) die(std::string(who) + ": the service stored other content");
  b.service.remove_node(id);
  b.service.clear_requests();
}

void bench_upload(const Bench& b) {
  auto client = [&](int run) {
    platform::HttpClient http = cloud::http_client();
    const std::string name = "client-" + std::to_string(run) + ".bin";
    auto node = cloud::upload_new(http, b.token, std::nullopt, b.file, name, false);
    if (!node) die("upload_new: " + node.error());
    settle_upload(b, node->id, node->sha256.value_or(""), "upload_new");
  };
  auto baseline = [&](int run) {
    const std::string name = "bare-" + std::to_string(run) + ".bin";
    const auto node = bare_upload(b.service.origin(), b.token, b.file, b.size, name);
    settle_upload(b, node.value("id", ""), node.value("sha256", ""), "bare upload");
  };
  report("upload in 4 MiB parts", b.size, run_pair(b.runs, client, baseline),
         "cloud::upload_new", "bare libcurl part loop");
}

void bench_hash(const Bench& b) {
  auto client = [&](int) {
    auto digest = cloud::file_sha256(b.file);
    if (!digest || *digest != b.sha256) die("file_sha256: wrong digest");
  };
  auto baseline = [&](int) {
    if (evp_file_sha256(b.file) != b.sha256) die("EVP: wrong digest");
  };
  report("SHA-256 of the file", b.size, run_pair(b.runs, client, baseline), "cloud::file_sha256",
         "EVP, one 8 MiB read buffer");
}

// The client keeps its state under HOME: point it into the temporary folder.
void use_home(const fs::path& home) {
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

void start_service(devservice::DevService& service) {
  if (service.start() == 0) die("the service did not start: " + service.error());
  service.keep_bodies(false);
  if (!cloud::set_service_origin(service.origin())) die("origin refused: " + service.origin());
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "transfer_bench";
  const Options options = parse_options(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TempFolder temp(options.parent);
  use_home(temp.path() / "home");

  devservice::Settings settings;
  settings.accounts = {{kEmail, "bench-password", "Bench", "Free"}};
  settings.quota_bytes = options.size * 4 + (1ull << 30);
  devservice::DevService service(settings);
  start_service(service);

  const fs::path file = temp.path() / "test.bin";
  std::printf("transfer_bench: %llu bytes in %s, %d timed runs of each side after a warm-up; "
              "MB = 10^6 bytes\n",
              static_cast<unsigned long long>(options.size), temp.path().c_str(), options.runs);
  const Sample fill = measure([&] { write_test_file(file, options.size); });
  std::printf("test file written in %.2f s\n", fill.wall);
  g_service_threads = service_threads();  // the service's pool has long started by now
  std::fflush(stdout);

  Bench b{service, service.mint_token(kEmail), temp.path(), file, options.size,
          evp_file_sha256(file), options.runs};
  if (options.only.empty() || options.only == "download") bench_download(b);
  if (options.only.empty() || options.only == "upload") bench_upload(b);
  if (options.only.empty() || options.only == "hash") bench_hash(b);
  service.stop();
  curl_global_cleanup();
  return 0;
}
