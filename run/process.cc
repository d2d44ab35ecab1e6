// Signals and ends of processes by id: kill(2), waitid(2) and waitpid(2), pidfds.
#include "run/process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "platform/fd.h"
#include "run/children.h"
#include "run/process_tree.h"

namespace frelvo::run {

platform::Error Kill(int pid, int sig) {
  if (::kill(pid, sig) != 0) {
    return platform::SyscallError("kill", errno);
  }
  return platform::Error();
}

platform::Error KillTree(int pid, int sig) {
  if (SignalTree(pid, sig) != 0) {
    return platform::SyscallError("kill", errno);
  }
  return platform::Error();
}

bool ReapIfEnded(int pid) {
  return ReapChildIfEnded(pid);
}

std::optional<int> EndStatus(int pid) {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || info.si_pid != pid) {
    return std::nullopt;
  }
  // waitid reports the end in parts; put them together as waitpid would.
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return std::nullopt;
  }
}

bool AwaitEnd(int pid, std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + timeout;
  auto msLeft = [&deadline] {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
  };
  // A pidfd turns readable when its process ends, reaped or not; it is
  // always close-on-exec.
  if (platform::Fd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); fd.valid()) {
    int r;
    pollfd p{fd.get(), POLLIN, 0};
    do {
      r = poll(&p, 1, msLeft());
    } while (r < 0 && errno == EINTR);
    if (r >= 0) {
      return r > 0;
    }
  }
  // Without pidfds (before Linux 5.3), or gone already: ask every 5 ms.
  for (;;) {
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0 || info.si_pid == pid) {
      return true;  // ended, or no child of ours
    }
    if (msLeft() == 0) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace frelvo::run
