/*
 * Splits a name where its extension begins and puts the bracketed note between the parts.
 */
#include "service/names.h"

namespace cloud {

size_t note_position(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.find(' ') != std::string_view::npos) return name.size();
  return dot;
}

std::string note_name(std::string_view name, std::string_view note) {
  // Without a usable extension this is the name's length, and the second substr is empty.
  const size_t at = note_position(name);
  return std::string(name.substr(0, at)) + " (" + std::string(note) + ")" +
         std::string(name.substr(at));
}

}  // namespace cloud
