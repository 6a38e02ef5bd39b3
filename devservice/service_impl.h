// The insides of DevService: the HTTP server, the request pipeline (log, delay, forced reply,
// token check, action, spoiled JSON) and the armed test faults. Shared by devservice.cpp (the
// server and the public members) and handlers.cpp (one function per action).
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devservice/codec.h"
#include "devservice/devservice.h"
#include "devservice/store.h"

namespace devservice {

// A fault that serves `remaining` more requests, or every request when kAlways.
template <class T>
struct Armed {
  T value;
  int remaining = kAlways;
};

template <class T>
using ArmedMap = std::map<std::string, Armed<T>, std::less<>>;

// One request as the handlers see it.
struct Incoming {
  LoggedRequest request;
  Json json;               // the body of a JSON POST; null otherwise
  std::string token;       // the X-Meridale-Token header
};

// Who sent an authenticated request.
struct Viewer {
  Account account;
  std::string token;
};

// A streamed download: the content it started with, whatever happens to the node meanwhile.
struct DownloadStream {
  std::string id, name;
  std::shared_ptr<const std::string> bytes;  // or
  int fd = -1;
  uint64_t size = 0;
  std::optional<uint64_t> cut_after;
  bool head_done = false, middle_done = false;
  std::string buffer;
  ~DownloadStream();
};

// What a handler answers; turned into the HTTP reply by DevService::Impl::send.
struct Answer {
  int status = 200;
  Json json;                                // the body, unless `raw` or `download`
  std::optional<std::string> raw;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<DownloadStream> download;
};

Answer error_answer(int status, std::string text);

struct DevService::Impl {
  explicit Impl(Settings s);

  Settings settings;
  mutable std::mutex mu;  // guards everything below but the server itself
  Store store;
  int port = 0;
  std::string error;
  std::atomic<bool> stopping = false;
  std::condition_variable stop_cv;

  std::vector<LoggedRequest> log;
  uint64_t log_base = 0;  // entries cleared so far: an entry's number is log_base + position
  bool keep_bodies = true;
  ArmedMap<Reply> forced;
  ArmedMap<Malformed> malformed;
  ArmedMap<std::chrono::milliseconds> delays;
  std::optional<Armed<std::pair<HashHeader, std::string>>> hash;
  std::optional<Armed<uint64_t>> cut;
  std::optional<Armed<PartFault>> part_fault;
  ArmedMap<bool> drops;  // carry the request out first
  std::map<std::string, Thumbnail, std::less<>> thumbs;
  TransferHook hook;

  httplib::Server server;
  std::thread thread;

  // ---- Pipeline (devservice.cpp) ----
  void serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader);
  Incoming read_request(const httplib::Request& req, const httplib::ContentReader* reader);
  std::string action_of(const httplib::Request& req, const Incoming& in) const;
  size_t log_request(const Incoming& in);
  void wait_delay(const std::string& action);
  void send(Answer answer, const std::string& action, httplib::Response& res);
  void run_hook(Transfer transfer);
  void stream(std::shared_ptr<DownloadStream> stream, httplib::Response& res);
  bool pump(DownloadStream& stream, size_t offset, size_t length, httplib::DataSink& sink);
  std::string origin() const;

  // ---- Actions (handlers.cpp) ----
  Answer dispatch(Incoming& in);
  std::optional<Viewer> viewer(const Incoming& in);
  Answer tree(const Viewer& viewer);
  Answer ping();
  Answer trash_list();
  Answer thumb(const Incoming& in);
  Answer download(const Incoming& in);
  Answer login(const Incoming& in);
  Answer logout(const Viewer& viewer);
  Answer remove(const Incoming& in);
  Answer restore(const Incoming& in);
  Answer mkdir(const Incoming& in);
  Answer rename(const Incoming& in);
  Answer link(const Incoming& in);
  Answer group(const Incoming& in, const Viewer& viewer);
  Answer upload(const Incoming& in);
  Answer replace(const Incoming& in);
  Answer part(const Incoming& in);
  Answer update();
  Answer static_file(const Incoming& in);
  Answer release_file();
};

// Takes one use of the fault armed for `action` (or for "*"), if any.
template <class T>
std::optional<T> take(ArmedMap<T>& armed, std::string_view action) {
  for (std::string_view key : {action, std::string_view("*")}) {
    auto found = armed.find(key);
    if (found == armed.end()) continue;
    if (found->second.remaining == 0) {  // armed for no request at all
      armed.erase(found);
      continue;
    }
    T value = found->second.value;
    if (found->second.remaining > 0 && --found->second.remaining == 0) armed.erase(found);
    return value;
  }
  return std::nullopt;
}

template <class T>
std::optional<T> take(std::optional<Armed<T>>& armed) {
  if (!armed || armed->remaining == 0) {
    armed.reset();
    return std::nullopt;
  }
  T value = armed->value;
  if (armed->remaining > 0 && --armed->remaining == 0) armed.reset();
  return value;
}

}  // namespace devservice
