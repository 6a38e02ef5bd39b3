// TempHome: a fresh temporary home folder for one test.
//
// Points HOME at a new empty folder and unsets XDG_DATA_HOME (so the support folder is
// HOME/.local/share/MERIDALE), and puts both back and removes the folder when it goes, once the
// folder icons asked for meanwhile are painted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path sync_dir() const { return path_ / "Meridale"; }
  std::filesystem::path support_dir() const { return path_ / ".local/share/MERIDALE"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_, old_xdg_;
};

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env_value(const char* name);
// Sets an environment variable to `value`, or unsets it for nothing (to put back env_value's).
void set_env_value(const char* name, const std::optional<std::string>& value);
// Sets an environment variable (or unsets it, given nothing) and puts the old value back when
// it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace testing_support
