#pragma once
// A file descriptor closed with its owner.

#include <unistd.h>

#include <utility>

namespace tavro_core::decode {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close_fd();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { close_fd(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void close_fd() {
    // Nothing was written through the descriptor, so a failing close loses nothing.
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

}  // namespace tavro_core::decode
