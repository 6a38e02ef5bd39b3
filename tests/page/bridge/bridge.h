// The loopback test bridge: the program's real command table and embedded page, served over
// http://127.0.0.1 so that a browser driven by the page tests can load the page and invoke
// commands, against the in-process service stand-in. A test tool, never part of the program.
//
// Routes (every answer is JSON unless it is a page file):
//   GET  <any path>        the page's files through shell::serve(), HTML with its
//                          Content-Security-Policy header
//   POST /invoke           {"cmd","args"} as the program's own page in the window "main"
//                          -> {"ok":true,"value":...} or {"ok":false,"error":"..."}
//   POST /invoke-as        {"cmd","args","window","origin","webview"}: the same for another
//                          caller, so that refusals can be checked
//   /control/...           driving the stand-in and reading what the program did (routes.cpp)
//
// Commands run one at a time, in the order they arrive, as in the window.
#pragma once

#include <filesystem>
#include <string>

#include "devservice/devservice.h"

namespace httplib {
class Server;
}

namespace bridge {

struct Context {
  devservice::DevService* service;
  std::filesystem::path home;        // HOME of the program under test
  std::filesystem::path opened_log;  // what the recording xdg-open was asked to open
};

void add_routes(httplib::Server& server, const Context& context);

}  // namespace bridge
