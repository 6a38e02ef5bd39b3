// An open file descriptor that closes itself.
#pragma once

#include <string_view>

namespace platform {

// An open file descriptor, closed when it goes (-1: none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  int release();

 private:
  int fd_;
};

// Writes all of `bytes`, going on after short writes and interruptions. False on failure, with
// errno telling why.
bool write_all(int fd, std::string_view bytes);

}  // namespace platform
