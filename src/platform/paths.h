// Where this user's folders are, as the Linux desktop names them.
//
// Nothing is cached: each call reads the environment (and, for the home folder, the password
// database) again, so tests can point HOME and XDG_DATA_HOME at temporary folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// $HOME when it is set and not empty, else the home folder of the password database entry.
std::optional<std::filesystem::path> home_dir();

// The per-user application data folder: $XDG_DATA_HOME when it is an absolute path, else
// home_dir() joined with ".local/share". Nothing when there is no home folder.
std::optional<std::filesystem::path> data_home();

// The running program's own executable (/proc/self/exe), or nothing.
std::optional<std::filesystem::path> executable_path();

// The operating system's message for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace platform
