// Result<T>: an operation's value, or the short English text that tells the user what went wrong.
// Errors are texts, never codes; no exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("The home folder was not found");`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}
