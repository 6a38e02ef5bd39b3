/*
 * Runs the permission check against the real built-in configuration. The first test goes through
 * the accepted commands with a matching caller; the other two vary one side each, first the
 * command name and then the caller, and compare the whole refusal text.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/assets.h"

namespace {

// Window label, web view label, origin: the caller that matches the built-in grant.
const shell::Caller kPage{"main", "main", shell::kAppOrigin};

// The 21 commands of the page, as the grant names them.
const char* const kCommands[] = {
    "sync_folder", "reveal_sync_folder", "desktop_status", "sign_in",      "sign_out",
    "sync_now",    "save_member",        "remove_member",  "list_files",   "list_trash",
    "restore_trash", "file_link",        "reveal_item",    "open_item",    "file_thumbs",
    "cloud_thumb", "app_version",        "check_update",   "open_update",  "quit_app",
    "uninstall"};

TEST(Permissions, EveryCommandIsPermittedFromTheAppPageInTheMainWindow) {
  for (const char* command : kCommands) {
    EXPECT_TRUE(shell::permitted(command, kPage)) << command;
    EXPECT_TRUE(shell::check_permission(command, kPage).has_value()) << command;
  }
  // The web view's label plays no part; the window's does.
  EXPECT_TRUE(shell::permitted("sign_in", {"main", "other", shell::kAppOrigin}));
}

TEST(Permissions, OtherNamesAreRefusedWithTheAclText) {
  // Names are compared whole and byte for byte, so another case, a trailing blank or a missing
  // underscore is enough for a refusal. The empty name gives a text with two blanks in a row.
  for (const char* name : {"Sign_In", "sign_in ", "signin", "", "sync-now", "hide", "close",
                           "window_hide", "show-uninstall", "listen", "invoke"}) {
    const auto check = shell::check_permission(name, kPage);
    ASSERT_FALSE(check.has_value()) << name;
    EXPECT_EQ(check.error(), "Command " + std::string(name) + " not allowed by ACL");
  }
}

TEST(Permissions, CallsFromAnotherOriginOrWindowAreRefused) {
  struct Case {
    std::string window;
    std::string origin;
  };
  // The origin with a NUL needs its explicit length: 14 characters plus the NUL make 15. Built
  // from the bare literal it would end at the NUL and equal the real origin, which is permitted.
  const Case cases[] = {
      // Look-alike origins.
      {"main", "meridale://app.example.com"},
      {"main", "meridale://apps"},
      {"main", "meridale://ap"},
      {"main", "meridale://app:443"},
      {"main", "meridale://app/"},
      {"main", "meridale://app/index.html"},
      {"main", "meridale://user@app"},
      {"main", "MERIDALE://APP"},
      {"main", " meridale://app"},
      {"main", "meridale://app\n"},
      {"main", std::string("meridale://app\0", 15)},
      // Other schemes.
      {"main", "http://app"},
      {"main", "https://app"},
      {"main", "file://"},
      {"main", "meridale-dev://app"},
      {"main", "http://127.0.0.1:1420"},
      {"main", "null"},
      {"main", ""},
      // Other windows.
      {"Main", shell::kAppOrigin},
      {"main2", shell::kAppOrigin},
      {"settings", shell::kAppOrigin},
      {"", shell::kAppOrigin},
  };
  for (const auto& c : cases) {
    const shell::Caller caller{c.window, "main", c.origin};
    // The first test shows this command permitted for the matching caller, so the refusal can only
    // come from the window or the origin.
    const auto check = shell::check_permission("app_version", caller);
    ASSERT_FALSE(check.has_value()) << c.window << " " << c.origin;
    EXPECT_EQ(check.error(), "Command app_version not allowed by ACL");
  }
}

}  // namespace
