// meridale-page-bridge: the page and the real command table on loopback, for the page tests.
//
//   meridale-page-bridge [--port N] [--home DIR] --account EMAIL:PASSWORD[:NAME[:PLAN]] ...
//
// The account may come from MERIDALE_BRIDGE_ACCOUNT (same form) instead, so that a password
// stays off the command line; no account is built in. The program under test runs with HOME at
// DIR (default: a new temporary folder, removed at the end), with a recording xdg-open of the
// bridge's own first on PATH and no session bus, so nothing on the desktop is ever opened.
// Once it listens it prints one line of JSON and flushes:
//   {"url":"http://127.0.0.1:PORT","port":PORT,"service":"http://127.0.0.1:SPORT","home":DIR,
//    "site":{"origin":"http://127.0.0.1:SPORT","name":NAME}}
// where "site" is what the window hands its page with the bridge (shell::page_site()).
// It serves until SIGINT or SIGTERM. Routes: bridge.h.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/transport.h"
#include "shell/site.h"
#include "state/helper_tool.h"
#include "tests/page/bridge/bridge.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: meridale-page-bridge [--port N] [--home DIR] "
    "--account EMAIL:PASSWORD[:NAME[:PLAN]] ...  (or MERIDALE_BRIDGE_ACCOUNT)\n";

struct Options {
  int port = 0;
  std::optional<fs::path> home;
  std::vector<devservice::Account> accounts;
};

std::optional<devservice::Account> parse_account(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t colon; parts.size() < 3 && (colon = text.find(':', start)) != text.npos;
       start = colon + 1)
    parts.push_back(text.substr(start, colon - start));
  parts.push_back(text.substr(start));
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  devservice::Account account{parts[0], parts[1], parts[0].substr(0, parts[0].find('@')),
                              "Personal"};
  if (parts.size() > 2 && !parts[2].empty()) account.name = parts[2];
  if (parts.size() > 3 && !parts[3].empty()) account.plan = parts[3];
  return account;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc) return std::nullopt;  // an option without its value
    const std::string value = argv[i + 1];
    if (key == "--port") {
      o.port = std::atoi(value.c_str());
    } else if (key == "--home") {
      o.home = fs::absolute(value);
    } else if (key == "--account") {
      auto account = parse_account(value);
      if (!account) return std::nullopt;
      o.accounts.push_back(*account);
    } else {
      return std::nullopt;
    }
  }
  if (const char* env = std::getenv("MERIDALE_BRIDGE_ACCOUNT"); env && *env) {
    auto account = parse_account(env);
    if (!account) return std::nullopt;
    o.accounts.push_back(*account);
  }
  if (o.accounts.empty() || o.port < 0 || o.port > 65535) return std::nullopt;
  return o;
}

fs::path make_temp_dir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::cerr << "meridale-page-bridge: cannot make a temporary folder\n";
    std::exit(1);
  }
  return pattern;
}

// The desktop the program under test sees: its own HOME, an xdg-open that only records its
// arguments (one line a call, each argument followed by 0x1f), no session bus, and a folder-icon
// helper that paints nothing.
fs::path prepare_desktop(const fs::path& home, const fs::path& scratch) {
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  const fs::path bin = scratch / "bin", log = scratch / "opened.log";
  fs::create_directories(bin);
  fs::create_directories(scratch / "runtime");
  std::ofstream(bin / "xdg-open")
      << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> '"
      << log.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
  // A name no shipped helper has and no source: a paint finds nothing and starts nothing (the
  // real folder-icon helper built beside this program is a GTK program).
  folder::set_icon_helper({"stand-in-icon-helper", "", "The folder icon could not be prepared", {}});
  return log;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait() below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const fs::path scratch = make_temp_dir("meridale-bridge");
  const fs::path home = options->home.value_or(scratch / "home");
  const fs::path opened_log = prepare_desktop(home, scratch);

  devservice::Settings settings;
  settings.accounts = options->accounts;
  devservice::DevService service(settings);
  if (service.start() == 0 || !cloud::set_service_origin(service.origin())) {
    std::cerr << "meridale-page-bridge: the service stand-in did not start: " << service.error()
              << "\n";
    return 1;
  }

  httplib::Server server;
  bridge::add_routes(server, {&service, home, opened_log});
  const int port = options->port ? (server.bind_to_port("127.0.0.1", options->port)
                                        ? options->port : -1)
                                 : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "meridale-page-bridge: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::thread listener([&server] { server.listen_after_bind(); });

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const gui::PageSite site = shell::page_site();
  std::cout << nlohmann::json{{"url", url}, {"port", port}, {"service", service.origin()},
                              {"home", home.string()},
                              {"site", {{"origin", site.origin}, {"name", site.name}}}}
                   .dump()
            << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  listener.join();
  service.stop();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
