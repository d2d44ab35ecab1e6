// Starting a program with the held sockets: vfork, LISTEN_PID and the descriptors, then exec.
#include "run/inherit.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "platform/fd.h"
#include "run/children.h"
#include "run/exec.h"

extern char** environ;

namespace frelvo::run {

namespace {

constexpr std::string_view kListenVars[] = {"LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES="};

// The first of the real-time signals that the C library keeps for itself
// (thread cancellation, set*id broadcast); SIGRTMIN is the first one after them.
constexpr int kFirstLibcSignal = 32;

// What the child needs, all prepared by the parent: the child shares its
// memory and must not allocate.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  char* pidDigits;
  int* fds;  // moved in place by the child
  int count;
  const int* resetSignals;  // to be set to their default action
  int resetCount;
  int firstUserSignal;   // SIGRTMIN: the C library's own signals lie below it
  const sigset_t* mask;  // the program's signal mask, set before the exec
  int errFd;             // where the errno of a failed call goes; closes at the exec
};

// The kernel's struct sigaction. All-zero beyond the handler it reads the
// same in every architecture's layout; the mask is one 64-bit word.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

// The pid in decimal at out, NUL-terminated. Called in the child.
__attribute__((no_sanitize("address", "thread", "undefined"))) void writeDecimal(char* out,
                                                                                 long pid) {
  char digits[24];
  int n = 0;
  auto value = static_cast<unsigned long>(pid);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) {
    *out++ = digits[--n];
  }
  *out = '\0';
}

// Reports errnum to the parent and ends the child, every thread of it (a
// sanitizer may have turned the vfork into a fork that restarts its own).
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void childFailed(
    int errFd, int errnum) {
  syscall(SYS_write, errFd, &errnum, sizeof errnum);
  for (;;) {
    syscall(SYS_exit_group, 127);
  }
}

// Runs in the vfork child, in the parent's memory and on its stack, with
// every signal blocked; never returns. It makes raw system calls only: the C
// library's wrappers, and a sanitizer's interceptors of them, keep state in
// that shared memory. The sockets are written into args.fds as they move.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void childMain(
    ChildArgs& args) {
  KernelSigaction dfl{};
  KernelSigaction ign{};
  ign.handler = reinterpret_cast<unsigned long>(SIG_IGN);
  for (int i = 0; i < args.resetCount; ++i) {
    syscall(SYS_rt_sigaction, args.resetSignals[i], &dfl, nullptr, sizeof dfl.mask);
  }
  // The C library's own signals are ignored in the program, as posix_spawn leaves them.
  for (int sig = kFirstLibcSignal; sig < args.firstUserSignal; ++sig) {
    syscall(SYS_rt_sigaction, sig, &ign, nullptr, sizeof ign.mask);
  }
  writeDecimal(args.pidDigits, syscall(SYS_getpid));
  // First lift every socket, and the error pipe, above the targets 3 ..
  // 3+count-1, so that no dup3 below overwrites one still to be used.
  const int top = 3 + args.count;
  int errFd = args.errFd;
  if (errFd < top) {
    long moved = syscall(SYS_fcntl, errFd, F_DUPFD_CLOEXEC, top);
    if (moved < 0) {
      childFailed(errFd, errno);
    }
    errFd = static_cast<int>(moved);
  }
  for (int i = 0; i < args.count; ++i) {
    if (args.fds[i] < top) {
      long moved = syscall(SYS_fcntl, args.fds[i], F_DUPFD_CLOEXEC, top);
      if (moved < 0) {
        childFailed(errFd, errno);
      }
      args.fds[i] = static_cast<int>(moved);
    }
  }
  // The new descriptors come without close-on-exec; the sources keep theirs.
  for (int i = 0; i < args.count; ++i) {
    if (syscall(SYS_dup3, args.fds[i], 3 + i, 0) < 0) {
      childFailed(errFd, errno);
    }
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, args.mask, nullptr, sizeof dfl.mask);
  syscall(SYS_execve, args.path, args.argv, args.envp);
  childFailed(errFd, errno);
}

}  // namespace

ListenEnvironment::ListenEnvironment(char* const* env, const HeldSockets& sockets)
    : fdsEntry_("LISTEN_FDS=" + std::to_string(sockets.fds.size())),
      namesEntry_("LISTEN_FDNAMES="),
      pidEntry_(std::string("LISTEN_PID=") + std::string(24, '\0')) {
  for (size_t i = 0; i < sockets.names.size(); ++i) {
    namesEntry_ += (i == 0 ? "" : ":") + sockets.names[i];
  }
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool ours = false;
    for (std::string_view var : kListenVars) {
      ours = ours || entry.starts_with(var);
    }
    if (!ours) {
      envp_.push_back(*e);
    }
  }
  envp_.push_back(fdsEntry_.data());
  envp_.push_back(pidEntry_.data());
  envp_.push_back(namesEntry_.data());
  envp_.push_back(nullptr);
}

std::pair<int, platform::Error> startProcessWithSockets(const std::vector<std::string>& pieces,
                                                        const HeldSockets& sockets,
                                                        char* const* envp) {
  if (sockets.fds.empty()) {
    return startProcess(pieces, envp);
  }
  auto [path, err] = lookPath(pieces.at(0));
  if (err) {
    return {-1, err};
  }
  std::vector<char*> argv = argvOf(pieces);
  // Made here, before the vfork: the child must not allocate.
  ListenEnvironment env(envp == nullptr ? environ : envp, sockets);
  std::vector<int> fds = sockets.fds;
  std::vector<int> reset;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&signalsToReset(), sig) == 1) {
      reset.push_back(sig);
    }
  }

  // The child reports a failure before or at its exec through the pipe; a
  // successful exec closes it, so the parent reads end of file.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    return {-1, spawnError(path, errno)};
  }
  platform::Fd errRead(errPipe[0]);
  platform::Fd errWrite(errPipe[1]);
  // No handler of this process may run in the child, which shares its
  // memory: every signal stays blocked until the child has reset them.
  sigset_t all;
  sigset_t mask;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &mask);
  // The program starts with nothing blocked, as from posix_spawn: the tool
  // blocks SIGTERM in its threads to take it in one of them.
  sigset_t none;
  sigemptyset(&none);
  ChildArgs args{path.c_str(),  argv.data(),
                 env.envp(),    env.pidDigits(),
                 fds.data(),    static_cast<int>(fds.size()),
                 reset.data(),  static_cast<int>(reset.size()),
                 SIGRTMIN,      &none,
                 errWrite.get()};
  // Known before the reaper of orphans can see it; a child that fails is
  // reaped below, still under the lock.
  std::unique_lock<std::mutex> children = LockChildren();
  // This thread resumes once the child has exec'd or ended.
  pid_t pid = vfork();
  if (pid == 0) {
    childMain(args);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  errWrite.reset();  // the child's copy is the only one left: its exec closes it
  if (pid < 0) {
    return {-1, spawnError(path, forkErr)};
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = read(errRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  errRead.reset();
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The child ended before its program ran: reap it, so no child is left.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, spawnError(path, childErr)};
  }
  AddChild(pid);
  return {pid, platform::Error()};
}

}  // namespace frelvo::run
