/*
 * Runs a command that the page calls by name and answers with JSON text or an error text. invoke()
 * checks the caller's permission, finds the command's row in the table, parses the arguments and
 * passes them to the row's function. That function reads its arguments by key, stops if one was
 * unusable, and otherwise calls the operation and turns its result into JSON. The tables are
 * constant and each call builds its own arguments, so calls share no changing state here.
 * lane_of() stands apart: it sorts command names into lanes from lists of its own.
 */
#include "shell/commands.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "platform/gui/reveal.h"
#include "service/group.h"
#include "shell/config.h"
#include "shell/permissions.h"
#include "shell/thumbs.h"
#include "state/folders.h"
#include "state/status.h"
#include "sync/account.h"
#include "sync/file_browser.h"
#include "sync/scheduler.h"

namespace shell {
namespace {

// One member of the argument object, as far as the table can use it.
struct Value {
  // Tells which of the fields below has a meaning; the others keep their defaults.
  json::Kind kind = json::Kind::null;
  std::string text;                // a string
  std::vector<std::string> texts;  // an array whose elements are all strings
  bool all_texts = false;
  bool flag = false;               // a boolean
};

// Reads the argument object: every member is kept by key (a repeated key keeps its last value);
// values the table never takes (numbers, null, objects) are only checked and noted by kind.
std::optional<std::map<std::string, Value, std::less<>>> parse_args(std::string_view json) {
  std::map<std::string, Value, std::less<>> args;
  // Blank text counts as no arguments, so a command that takes none can be called without an
  // object.
  if (text::trim_ascii(json).empty()) return args;
  json::Reader r(json);
  std::string_view key;
  if (!r.begin_object()) return std::nullopt;
  while (r.next_key(key)) {
    Value& v = args[std::string(key)];
    // Clears what an earlier use of the same key left behind. Without this,
    // {"paths":["a"],"paths":["b"]} would collect both texts, as the array branch appends.
    v = Value{};
    v.kind = r.peek();
    if (v.kind == json::Kind::string) {
      r.read_string(v.text);
    } else if (v.kind == json::Kind::boolean) {
      r.read_bool(v.flag);
    } else if (v.kind == json::Kind::array) {
      // Starts out true, so an empty array passes as a list of strings.
      v.all_texts = true;
      r.begin_array();
      while (r.next_element()) {
        if (r.peek() == json::Kind::string) {
          r.read_string(v.texts.emplace_back());
        } else {
          // The rest of the array is still read, so that the reader reaches the member after it.
          v.all_texts = false;
          r.skip_value();
        }
      }
    } else {
      r.skip_value();
    }
  }
  // The reads in the loop do not look at their own results; malformed input is caught here, once,
  // for all of them.
  if (r.failed() || !r.finish()) return std::nullopt;
  return args;
}

// Takes the arguments of one command by key, in the order asked. The first key that is missing
// or of the wrong type is the call's error; later reads answer empty values and change nothing.
class Args {
 public:
  // The command name and the program are held by reference, so both must outlive this object.
  // invoke() keeps them for the whole call.
  Args(std::string_view command, std::map<std::string, Value, std::less<>> values,
       const AppHandle& app)
      : command_(command), values_(std::move(values)), app_(app) {}

  // The program, for the commands that end it (quit_app, uninstall).
  const AppHandle& app() const { return app_; }

  // An empty answer may be a real empty string or an error, so a command checks failed() before it
  // uses anything it has read.
  std::string text(std::string_view key) {
    const Value* v = find(key, json::Kind::string, "a string");
    return v ? v->text : std::string();
  }
  std::vector<std::string> texts(std::string_view key) {
    const Value* v = find(key, json::Kind::array, "a list of strings");
    // find() has only checked that the value is an array; a mixed one such as ["a", 1] is refused
    // here.
    if (v && !v->all_texts) wrong_type(key, "a list of strings");
    return v && v->all_texts ? v->texts : std::vector<std::string>();
  }
  bool flag(std::string_view key) {
    const Value* v = find(key, json::Kind::boolean, "true or false");
    return v && v->flag;
  }

  bool failed() const { return error_.has_value(); }
  // Call only after failed() has answered true, as there is no text to read otherwise.
  std::unexpected<std::string> error() const { return fail(*error_); }

 private:
  const Value* find(std::string_view key, json::Kind kind, std::string_view type) {
    // Once an error is set, later reads stop here. With {"password":"x"}, sign_in reports the
    // missing "email", and the read of "password" answers an empty string.
    if (error_) return nullptr;
    const auto it = values_.find(key);
    if (it == values_.end()) {
      error_ = "Command " + std::string(command_) + ": the argument \"" + std::string(key) +
               "\" is missing";
      return nullptr;
    }
    // Null is not the same as missing: {"id":null} is found, but its kind differs, so the error
    // says that it must be a string.
    if (it->second.kind != kind) {
      wrong_type(key, type);
      return nullptr;
    }
    return &it->second;
  }
  void wrong_type(std::string_view key, std::string_view type) {
    if (error_) return;
    error_ = "Command " + std::string(command_) + ": the argument \"" + std::string(key) +
             "\" must be " + std::string(type);
  }

  std::string_view command_;
  std::map<std::string, Value, std::less<>> values_;
  const AppHandle& app_;
  std::optional<std::string> error_;
};

// ---- Answers as JSON text ----

std::string to_json(const std::string& text) {
  // Being no template, this overload is preferred for a std::string, which is written as a JSON
  // string instead of going to cloud::write_json().
  std::string out;
  json::write_string(out, text);
  return out;
}
template <class T>
std::string to_json(const T& value) {
  std::string out;
  cloud::write_json(out, value);
  return out;
}
template <class T>
Result<std::string> answer(const Result<T>& result) {
  if (!result) return fail(result.error());
  return to_json(*result);
}
// Success without a value has nothing to convert, so the page receives the JSON value null.
Result<std::string> answer(const Result<void>& result) {
  if (!result) return fail(result.error());
  return std::string("null");
}

// ---- The operations carried out here ----

Result<std::string> desktop_status(Args&) {
  cloud::remember_folder();
  return to_json(cloud::snapshot());
}

Result<std::string> sync_folder(Args&) {
  const auto dir = folder::ensure_sync_dir();
  if (!dir) return fail(dir.error());
  // A folder name on disk can hold bytes that are not UTF-8; they are replaced so that the answer
  // can be written as JSON text.
  return to_json(text::lossy_utf8(dir->native()));
}

// The guard for a path from the page, then `start` with the canonical path it answers. The
// system's reason for a failed start is replaced by `could_not`.
Result<std::string> hand_to_desktop(Args& args,
                                    Result<void> (*start)(const std::filesystem::path&),
                                    const char* could_not) {
  const auto path = args.text("path");
  // Without this check a missing path would go on to the folder guard as an empty string, and the
  // page would get the guard's error instead of the argument's.
  if (args.failed()) return args.error();
  const auto inside = folder::inside_sync_dir(path);
  if (!inside) return fail(inside.error());
  // Takes the path answered by the guard, not the page's own text, so that what was checked is
  // what gets opened.
  if (!start(*inside)) return fail(could_not);
  return std::string("null");
}

Result<std::string> open_item(Args& args) {
  return hand_to_desktop(args, platform::open_path, "This file could not be opened");
}

Result<std::string> reveal_item(Args& args) {
  return hand_to_desktop(args, platform::reveal_path, "This file could not be shown");
}

// The conversion to std::string selects the plain string overload of to_json().
Result<std::string> app_version(Args&) { return to_json(std::string(config::kVersion)); }

// ---- Rows that forward to an operation of another module ----

Result<std::string> sign_in(Args& args) {
  // Both arguments are read before the one check, which is enough because the first error is kept.
  const auto email = args.text("email");
  const auto password = args.text("password");
  if (args.failed()) return args.error();
  return answer(cloud::sign_in(email, password));
}

Result<std::string> sign_out(Args&) { return to_json(cloud::sign_out()); }

Result<std::string> sync_now(Args&) { return answer(cloud::sync_now()); }

Result<std::string> list_files(Args&) { return answer(cloud::list_files()); }

Result<std::string> list_trash(Args&) { return answer(cloud::list_trash()); }

Result<std::string> restore_trash(Args& args) {
  const auto id = args.text("id");
  if (args.failed()) return args.error();
  return answer(cloud::restore_trash(id));
}

Result<std::string> cloud_thumb(Args& args) {
  const auto id = args.text("id");
  if (args.failed()) return args.error();
  return answer(cloud::cloud_thumb(id));
}

Result<std::string> file_thumbs(Args& args) {
  const auto paths = args.texts("paths");
  if (args.failed()) return args.error();
  return answer(thumbs::file_thumbs(paths));
}

Result<std::string> reveal_sync_folder(Args&) { return answer(folder::reveal_sync_folder()); }

Result<std::string> file_link(Args& args) {
  const auto id = args.text("id");
  const auto email = args.text("email");
  if (args.failed()) return args.error();
  return answer(cloud::file_link(id, email));
}

Result<std::string> save_member(Args& args) {
  // Every key must be present with the right type, even where its text is empty. The order of
  // reading decides which error is reported when several are wrong.
  const auto id = args.text("id");
  const auto name = args.text("name");
  const auto email = args.text("email");
  const auto role = args.text("role");
  const auto access_mode = args.text("accessMode");
  const auto folder_ids = args.texts("folderIds");
  const auto password = args.text("password");
  if (args.failed()) return args.error();
  // Most of these parameters are strings, so two in the wrong order would still compile; keep the
  // order in step with the declaration.
  return answer(cloud::save_member(id, name, email, role, access_mode, folder_ids, password));
}

Result<std::string> remove_member(Args& args) {
  const auto id = args.text("id");
  if (args.failed()) return args.error();
  return answer(cloud::remove_member(id));
}

// The name is matched exactly, including case.
struct Command {
  std::string_view name;
  Result<std::string> (*run)(Args&);
};

// A new row is picked up by invoke() and command_names() without further changes. lane_of() has
// separate lists, and a name that is in none of them gets the lane "other".
constexpr Command kCommands[] = {
    {"sign_in", sign_in},
    {"sign_out", sign_out},
    {"sync_now", sync_now},
    {"desktop_status", desktop_status},
    {"list_files", list_files},
    {"list_trash", list_trash},
    {"restore_trash", restore_trash},
    {"cloud_thumb", cloud_thumb},
    {"file_thumbs", file_thumbs},
    {"open_item", open_item},
    {"reveal_item", reveal_item},
    {"reveal_sync_folder", reveal_sync_folder},
    {"sync_folder", sync_folder},
    {"file_link", file_link},
    {"save_member", save_member},
    {"remove_member", remove_member},
    {"app_version", app_version},
};

// Built from the table at compile time, so the two cannot drift apart. It has static storage,
// which keeps the span from command_names() valid for the life of the program.
constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kCommands)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

// As an example, restore_trash with {"id":5} passes the parser, which notes a number and skips it.
// The read of "id" then finds the wrong kind, and the answer is: Command restore_trash: the
// argument "id" must be a string.
Result<std::string> invoke(std::string_view command, std::string_view args_json,
                           const Caller& caller, const AppHandle& app) {
  // Comes first, so a refused caller gets the permission error whether or not the command exists
  // or its arguments can be parsed.
  if (auto allowed = check_permission(command, caller); !allowed) return fail(allowed.error());
  const Command* found = nullptr;
  for (const auto& c : kCommands) {
    if (c.name == command) found = &c;
  }
  if (!found) return fail("Command " + std::string(command) + " not found");
  auto values = parse_args(args_json);
  // Only malformed JSON or a value that is not an object fails here; missing or mistyped arguments
  // are reported later, when the command reads them.
  if (!values) {
    return fail("Command " + std::string(command) +
                ": the arguments are not a JSON object");
  }
  Args args(command, std::move(*values), app);
  // The operations report failures as texts; should one throw all the same, the call fails
  // with a text rather than end the caller's thread.
  try {
    return found->run(args);
  } catch (const std::exception& e) {
    return fail("Command " + std::string(command) + " failed: " + e.what());
  } catch (...) {
    return fail("Command " + std::string(command) + " failed");
  }
}

std::span<const std::string_view> command_names() { return kNames; }

// Names are looked up in the three lists in turn: "save_member" gives "account" and "open_item"
// gives "desktop", while "cloud_thumb" gives its own name.
std::string_view lane_of(std::string_view command) {
  static constexpr std::string_view kAccount[] = {
      "sign_in",    "sign_out",  "sync_now",    "list_files",    "list_trash",
      "restore_trash", "file_link", "save_member", "remove_member", "uninstall"};
  static constexpr std::string_view kDesktop[] = {"open_item", "reveal_item",
                                                  "reveal_sync_folder"};
  static constexpr std::string_view kOwn[] = {"desktop_status", "app_version", "quit_app",
                                              "sync_folder",    "cloud_thumb", "file_thumbs",
                                              "check_update"};
  if (std::ranges::find(kAccount, command) != std::end(kAccount)) return "account";
  if (std::ranges::find(kDesktop, command) != std::end(kDesktop)) return "desktop";
  // Answers the list's own entry, not the parameter, so the view stays valid after the caller's
  // text is gone.
  if (const auto own = std::ranges::find(kOwn, command); own != std::end(kOwn)) return *own;
  // The one name with an empty lane, which is distinct from the "other" that unlisted names get.
  if (command == "open_update") return "";
  return "other";
}

}  // namespace shell
