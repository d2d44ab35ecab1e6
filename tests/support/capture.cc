// Capture of standard output and error into memory files, in this process or
// in a child.
#include "tests/support/capture.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace frelvo::testing {

namespace {

int memoryFile(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("memfd_create failed");
  }
  return fd;
}

// Everything written to the memory file fd, read from its start.
std::string contents(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

Capture::Capture(int fd) : fd_(fd), file_(memoryFile("capture")) {
  fflush(nullptr);
  saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (saved_ < 0 || dup2(file_, fd_) < 0) {
    if (saved_ >= 0) {
      close(saved_);
    }
    close(file_);
    throw std::runtime_error("cannot redirect descriptor " + std::to_string(fd));
  }
}

Capture::~Capture() {
  Stop();
}

std::string Capture::Stop() {
  if (saved_ >= 0) {
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    text_ = contents(file_);
    close(file_);
  }
  return text_;
}

ChildOutcome InChild(const std::function<void()>& fn) {
  int out = memoryFile("child-out");
  int err = memoryFile("child-err");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(out);
    close(err);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
    fn();
    fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildOutcome outcome{contents(out), contents(err),
                       WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
  close(out);
  close(err);
  return outcome;
}

}  // namespace frelvo::testing
