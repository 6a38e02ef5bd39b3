// Failures that code must tell apart carry a kind beside their text. The text is the error
// line's, exactly as it reads; the kind is what callers test, never a search in the text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace cloud {

enum class FailureKind {
  other,
  read_only,    // the service refused to change a read-only item
  behind_link,  // a symbolic link lies on the way to the item; nothing behind it was touched
  not_a_folder,  // a file (or anything else but a folder) lies where a folder must be
};

struct Failure {
  FailureKind kind = FailureKind::other;
  std::string text;
};

template <class T>
using Checked = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(FailureKind kind, std::string text) {
  return std::unexpected(Failure{kind, std::move(text)});
}
inline std::unexpected<Failure> failure(std::string text) {
  return failure(FailureKind::other, std::move(text));
}

}  // namespace cloud
