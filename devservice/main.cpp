// meridale-devservice: the stand-in of the MERIDALE service API as a program for local runs.
//
//   meridale-devservice [--port N] [--state DIR] --account EMAIL:PASSWORD[:NAME[:PLAN]] ...
//                       [--accounts-file FILE] [--release VERSION]
//
// Serves on 127.0.0.1 until SIGINT or SIGTERM and prints its origin once it listens. With
// --state the items, contents, sessions and unfinished uploads survive a restart; accounts do
// not: they are given at every start. An accounts file holds one account a line in the form of
// --account and keeps passwords off the command line, where other users could read them. With
// --release the update endpoint offers that version (letters, digits, ".", "-", "_"), with a
// small download file "MERIDALE-VERSION.dmg" under /releases/; without, it offers 0.1.21.
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "devservice/devservice.h"

namespace {

constexpr char kUsage[] =
    "usage: meridale-devservice [--port N] [--state DIR] "
    "--account EMAIL:PASSWORD[:NAME[:PLAN]] ... [--accounts-file FILE] [--release VERSION]\n";

struct Options {
  devservice::Settings settings;
  std::optional<devservice::Release> release;
};

// The release of --release: a version that can stand in a download's file name.
std::optional<devservice::Release> parse_release(const std::string& version) {
  if (version.empty() || version.size() > 40) return std::nullopt;
  for (unsigned char c : version) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return std::nullopt;
  }
  return devservice::Release{version,
                             "MERIDALE " + version,
                             {"A release offered by the service stand-in for local runs."},
                             "MERIDALE-" + version + ".dmg",
                             "MERIDALE " + version + " (a stand-in download, not a program)\n"};
}

std::optional<devservice::Account> parse_account(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(text.substr(start));
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  devservice::Account account{parts[0], parts[1], parts[0].substr(0, parts[0].find('@')),
                              "Personal"};
  if (parts.size() > 2 && !parts[2].empty()) account.name = parts[2];
  if (parts.size() > 3 && !parts[3].empty()) account.plan = parts[3];
  return account;
}

bool read_accounts_file(const std::string& path, std::vector<devservice::Account>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto account = parse_account(line);
    if (!account) return false;
    out.push_back(*account);
  }
  return true;
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options options;
  devservice::Settings& settings = options.settings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (arg == "--port") {
      try {
        settings.port = std::stoi(value);
      } catch (...) {
        return std::nullopt;
      }
    } else if (arg == "--state") {
      settings.state_dir = value;
    } else if (arg == "--account") {
      auto account = parse_account(value);
      if (!account) return std::nullopt;
      settings.accounts.push_back(*account);
    } else if (arg == "--accounts-file") {
      if (!read_accounts_file(value, settings.accounts)) return std::nullopt;
    } else if (arg == "--release") {
      options.release = parse_release(value);
      if (!options.release) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (settings.accounts.empty() || settings.port < 0 || settings.port > 65535)
    return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  // Blocked before the server starts its threads, so only sigwait() below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  devservice::DevService service(std::move(options->settings));
  service.keep_bodies(false);  // a long local run must not keep every upload in memory
  if (options->release) service.set_release(std::move(*options->release));
  if (service.start() == 0) {
    std::cerr << "meridale-devservice: " << service.error() << "\n";
    return 1;
  }
  std::cout << service.origin() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
