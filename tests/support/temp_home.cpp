/*
 * Gives a test its own HOME, puts the environment back afterwards and holds small file helpers.
 * TempHome and ScopedEnv both read the old value in their initializers, before changing it; the
 * changes affect the whole process, so overlapping instances must end in reverse order.
 */
#include "tests/support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "state/icons.h"

namespace testing_support {

// An unset variable and an empty one stay distinct, so restoring does not confuse them.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void set_env_value(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

TempHome::TempHome() : old_home_(env_value("HOME")), old_xdg_(env_value("XDG_DATA_HOME")) {
  std::string pattern = (std::filesystem::temp_directory_path() / "meridale-home-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the six X's in place, so the string must be
  // writable.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  setenv("HOME", path_.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
}

TempHome::~TempHome() {
  // A folder icon asked for in this home is painted in it, not in the home put back.
  folder::wait_for_paints();
  set_env_value("HOME", old_home_);
  set_env_value("XDG_DATA_HOME", old_xdg_);
  std::error_code ec;
  // Tests may leave folders without write permission behind; give them back before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Permission is added before the iterator steps into the folder, or its contents could not be
    // listed. Links are skipped, since permissions would follow them to a target possibly outside
    // the home.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// Keeps only the name pointer, so the name must outlive this object.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value)
    : name_(name), old_(env_value(name)) {
  set_env_value(name, value);
}

ScopedEnv::~ScopedEnv() { set_env_value(name_, old_); }

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support
