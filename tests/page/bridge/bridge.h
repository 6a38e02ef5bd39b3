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
//   /control/...           driving the stand-in and reading what the program did (routes.cpp);
//                          GET /control/exits lists the exit statuses that commands asked for
//                          (quit_app, uninstall): the bridge records an exit and goes on serving
//
// Commands run on the window's lanes (shell::lane_of): one at a time within a lane and side by
// side across lanes, as in the window. Within a lane they run in the order their requests
// arrive, which for calls the page sends at once need not be the page's order.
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
