// The owner of one open file descriptor: closes it when it goes.
#pragma once

#include <utility>

namespace frelvo::platform {

// Holds a descriptor (or -1 for none) and closes it when destroyed or given
// another. Moved, never copied, so that exactly one owner closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up unclosed; the owner then holds none.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, keeping errno as it was, and holds fd instead.
  void reset(int fd = -1);
  // Closes the descriptor now, for a caller that needs close(2)'s outcome
  // (a write can first fail there): 0, or -1 with errno set. Holds none after.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace frelvo::platform
