// A program for the signal tests. Usage: sigrecord STARTED SIGNALS
// Appends its pid to the file STARTED, then each SIGINT, SIGTERM and SIGHUP it
// receives to SIGNALS as "PID NAME FROM" (FROM "kernel" for a terminal's or
// the kernel's signal, else "pid N" of the sender), one line each, and ends
// half a second after the last of them. The signals are blocked and taken
// one by one, so none is merged into an earlier one that was not taken yet.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

bool append(const char* path, const std::string& line) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const std::string pid = std::to_string(getpid());
  if (!append(argv[1], pid + "\n")) {
    return 1;
  }
  const struct timespec kLinger = {0, 500 * 1000 * 1000};
  bool signalled = false;
  for (;;) {
    siginfo_t info;
    int sig = signalled ? sigtimedwait(&set, &info, &kLinger) : sigwaitinfo(&set, &info);
    if (sig < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN ? 0 : 1;
    }
    signalled = true;
    std::string from = info.si_code == SI_USER || info.si_code == SI_QUEUE
                           ? "pid " + std::to_string(info.si_pid)
                           : "kernel";
    if (!append(argv[2], pid + " " + sigabbrev_np(sig) + " " + from + "\n")) {
      return 1;
    }
  }
}
