// Starting a program with the held sockets: clone(CLONE_VM | CLONE_VFORK) and a child that sets
// LISTEN_PID and the descriptors, then execs.
#include "run/inherit.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "run/exec.h"

extern char** environ;

namespace frelvo::run {

namespace {

constexpr std::string_view kListenVars[] = {"LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES="};

// The first of the real-time signals that the C library keeps for itself
// (thread cancellation, set*id broadcast); SIGRTMIN is the first one after them.
constexpr int kFirstLibcSignal = 32;

// Enough for the child's few calls, sanitizer interceptors included; only the
// pages it touches are ever backed.
constexpr size_t kChildStack = 256 * 1024;

// What the child needs, all prepared by the parent: the child shares its
// memory and must not allocate.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  char* pidDigits;
  int* fds;  // moved in place by the child
  int count;
  const sigset_t* reset;
  const sigset_t* mask;  // the program's signal mask, set before the exec
  int err;               // the exec's errno when it fails
};

// The pid in decimal at out, NUL-terminated.
void writeDecimal(char* out, pid_t pid) {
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

// Runs in the child on its own stack, in the parent's memory, with every
// signal blocked. Anything it cannot do ends it before the exec, its errno in
// args->err for the parent to report.
__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(void* arg) {
  auto* args = static_cast<ChildArgs*>(arg);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(args->reset, sig) == 1) {
      sigaction(sig, &dfl, nullptr);
    }
  }
  // The C library's own signals, which its sigaction refuses, are ignored
  // in the program as posix_spawn leaves them. All-zero beyond the handler
  // reads the same in every kernel layout of the structure.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } ign{};
  ign.handler = reinterpret_cast<void*>(SIG_IGN);
  for (int sig = kFirstLibcSignal; sig < SIGRTMIN; ++sig) {
    syscall(SYS_rt_sigaction, sig, &ign, nullptr, sizeof ign.mask);
  }
  writeDecimal(args->pidDigits, getpid());
  // First lift every socket above the targets 3 .. 3+count-1, so that no
  // dup2 below overwrites a socket still to be placed.
  const int top = 3 + args->count;
  for (int i = 0; i < args->count; ++i) {
    if (args->fds[i] < top) {
      int moved = fcntl(args->fds[i], F_DUPFD_CLOEXEC, top);
      if (moved < 0) {
        args->err = errno;
        _exit(127);
      }
      args->fds[i] = moved;
    }
  }
  // dup2 leaves the new descriptor without close-on-exec; the sources keep theirs.
  for (int i = 0; i < args->count; ++i) {
    if (dup2(args->fds[i], 3 + i) < 0) {
      args->err = errno;
      _exit(127);
    }
  }
  pthread_sigmask(SIG_SETMASK, args->mask, nullptr);
  execve(args->path, args->argv, args->envp);
  args->err = errno;
  _exit(127);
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
                                                        const HeldSockets& sockets) {
  if (sockets.fds.empty()) {
    return startProcess(pieces);
  }
  auto [path, err] = lookPath(pieces.at(0));
  if (err) {
    return {-1, err};
  }
  std::vector<char*> argv;
  argv.reserve(pieces.size() + 1);
  for (const auto& piece : pieces) {
    argv.push_back(const_cast<char*>(piece.c_str()));
  }
  argv.push_back(nullptr);
  ListenEnvironment env(environ, sockets);
  std::vector<int> fds = sockets.fds;

  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) {
    return {-1, spawnError(path, errno)};
  }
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
  ChildArgs args{path.c_str(),      argv.data(), env.envp(),
                 env.pidDigits(),   fds.data(),  static_cast<int>(fds.size()),
                 &signalsToReset(), &none,       0};
  // CLONE_VFORK: this thread resumes once the child has exec'd or exited.
  pid_t pid = clone(childMain, static_cast<char*>(stack) + kChildStack,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  munmap(stack, kChildStack);
  if (pid < 0) {
    return {-1, spawnError(path, cloneErr)};
  }
  if (args.err != 0) {
    // The child ended before its exec: reap it, so no child is left.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, spawnError(path, args.err)};
  }
  return {pid, platform::Error()};
}

}  // namespace frelvo::run
