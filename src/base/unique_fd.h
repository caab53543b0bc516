/*
 * Passes a descriptor from owner to owner through release(), which leaves -1 behind, so that a
 * single owner closes it.
 */
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vesk::fs {

// Owns a file descriptor. Closing it leaves errno alone.
class UniqueFd {
 public:
  constexpr UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Moving an object to itself keeps the descriptor: with 5, release() leaves -1 and returns 5,
    // and reset() finds nothing to close and stores 5.
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  void reset(int fd = -1) {
    if (valid()) {
      const int callers_errno = errno;
      close(fd_);
      errno = callers_errno;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vesk::fs
