// The computer's name as its owner knows it, for the service's list of signed-in devices.
//
// The desktop keeps a free-form "pretty" host name in /etc/machine-info (PRETTY_HOSTNAME=...,
// written with shell-style quoting); without one, the kernel's host name stands in. The file is
// read afresh at every call; nothing is cached and no lock is taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

inline constexpr char kMachineInfo[] = "/etc/machine-info";

// PRETTY_HOSTNAME of `machine_info` (the last assignment wins), else gethostname(); as UTF-8
// (ill-formed bytes replaced) with Unicode white space trimmed from both ends. Nothing when
// neither gives a non-empty name. A missing or unreadable file counts as no pretty name.
std::optional<std::string> device_name(const std::filesystem::path& machine_info = kMachineInfo);

}  // namespace platform
