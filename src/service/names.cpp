#include "service/names.h"

namespace cloud {

std::string note_name(std::string_view name, std::string_view note) {
  const std::string noted = " (" + std::string(note) + ")";
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + noted;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.find(' ') != std::string_view::npos)
    return std::string(name) + noted;
  return std::string(name.substr(0, dot)) + noted + "." + std::string(extension);
}

}  // namespace cloud
