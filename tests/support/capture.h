// Capture of what the process, or a child running a function, writes to its
// standard output and error. The bytes go to memory files, never to a pipe,
// so a writer never blocks on a reader that is not there.
#pragma once

#include <functional>
#include <string>

namespace frelvo::testing {

// Sends what is written to fd into a memory file until Stop restores fd and
// returns the bytes. C stdio buffers are flushed on both ends.
class Capture {
 public:
  explicit Capture(int fd);  // throws std::runtime_error when fd cannot be redirected
  ~Capture();                // stops, when Stop has not
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Restores fd; returns everything captured (the same bytes on later calls).
  std::string Stop();

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

struct ChildOutcome {
  std::string out;
  std::string err;
  int status;  // exit status, or 128 + signal number
};

// Runs fn in a forked child with standard output and error captured; the
// child ends with status 0 when fn returns, so a function that exits or
// crashes shows in status.
ChildOutcome InChild(const std::function<void()>& fn);

}  // namespace frelvo::testing
