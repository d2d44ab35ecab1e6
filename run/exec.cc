// Spawning programs with posix_spawn: no shell, no posix_spawnp.
#include "run/exec.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/fd.h"
#include "platform/path.h"
#include "platform/quote.h"
#include "run/capped_output.h"
#include "run/children.h"

extern char** environ;

namespace frelvo::run {

namespace {

constexpr std::string_view kGoPath = "$GOPATH";

bool isExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Waits a moment for pid's end without sleeping. A child ends right after
// its output does; the SIGCHLD thread is woken by the end too, and a second
// thread to wake may have to come from an idle CPU, which takes far longer
// than the end itself.
void awaitEndAwake(pid_t pid) {
  constexpr auto kMoment = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + kMoment;
  do {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return;  // ended, or not ours to wait for: reap tells
    }
    sched_yield();  // the child may need this CPU to end
  } while (std::chrono::steady_clock::now() < until);
}

// Spawn attributes that give the child the signals of signalsToReset at
// their default action and an empty signal mask. The child would reset those
// dispositions anyway; naming them saves it a query per signal. The mask is
// set because the tool blocks SIGTERM in its threads to take it in one of them.
const posix_spawnattr_t* defaultSignals() {
  static posix_spawnattr_t* attr = [] {
    static posix_spawnattr_t a;
    posix_spawnattr_init(&a);
    posix_spawnattr_setsigdefault(&a, &signalsToReset());
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&a, &none);
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return &a;
  }();
  return attr;
}

}  // namespace

std::vector<char*> argvOf(const std::vector<std::string>& pieces) {
  std::vector<char*> argv;
  argv.reserve(pieces.size() + 1);
  for (const auto& piece : pieces) {
    argv.push_back(const_cast<char*>(piece.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

platform::Error spawnError(const std::string& path, int errnum) {
  return platform::Errorf("fork/exec {}: {}", path, platform::ErrnoText(errnum));
}

// SIGINT is reset even when the tool ignores it (as a background job of a
// script does): the next cycle stops a replaced program with it. Other
// ignored signals stay ignored, as under nohup. Dispositions never change in
// this process, so the set is taken once.
const sigset_t& signalsToReset() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa;
      if (sig == SIGINT || (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN)) {
        sigaddset(&s, sig);  // refuses the C library's own signals
      }
    }
    return s;
  }();
  return set;
}

std::vector<std::string> splitPieces(std::string_view line) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) {
      pieces.emplace_back(line.substr(start));
      return pieces;
    }
    pieces.emplace_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

std::vector<std::string> linePieces(std::string_view line, std::string_view shell) {
  if (shell.empty()) {
    return splitPieces(line);
  }
  return {std::string(shell), "-c", std::string(line)};
}

std::string replaceGoPath(std::string_view line, std::string_view goPath) {
  std::string out;
  out.reserve(line.size());
  size_t start = 0;
  for (size_t at; (at = line.find(kGoPath, start)) != std::string_view::npos;
       start = at + kGoPath.size()) {
    out.append(line.substr(start, at - start));
    out.append(goPath);
  }
  out.append(line.substr(start));
  return out;
}

std::pair<std::string, platform::Error> lookPath(const std::string& name) {
  // The empty name is not searched: its start fails with "fork/exec : ...".
  if (name.empty() || name.find('/') != std::string::npos) {
    return {name, platform::Error()};
  }
  const char* path = getenv("PATH");
  std::string_view entries = path == nullptr ? "" : path;
  // An unset or empty PATH searches nothing; an empty entry inside it is ".".
  if (!entries.empty()) {
    for (size_t start = 0;;) {
      size_t colon = entries.find(':', start);
      std::string_view dir = entries.substr(
          start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      std::string candidate = platform::Join(dir.empty() ? "." : dir, name);
      if (isExecutable(candidate)) {
        return {candidate, platform::Error()};
      }
      if (colon == std::string_view::npos) {
        break;
      }
      start = colon + 1;
    }
  }
  return {"",
          platform::Errorf("exec: {}: executable file not found in $PATH", platform::Quote(name))};
}

std::unique_lock<std::mutex> PublishedPid::Lock() const {
  return lock_ == nullptr ? std::unique_lock<std::mutex>() : std::unique_lock(*lock_);
}

void PublishedPid::Spawned(int pid) const {
  if (pid_ != nullptr) {
    *pid_ = pid;
  }
  if (spawned_ != nullptr) {
    *spawned_ = true;
  }
}

void PublishedPid::Withdraw() const {
  if (lock_ != nullptr && pid_ != nullptr) {
    std::lock_guard published(*lock_);
    *pid_ = 0;
  }
}

std::pair<CombinedChild, platform::Error> startCombined(const std::vector<std::string>& pieces,
                                                        const PublishedPid& running,
                                                        char* const* envp) {
  auto [path, err] = lookPath(pieces.at(0));
  if (err) {
    return {CombinedChild(), err};
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return {CombinedChild(), platform::SyscallError("pipe2", errno)};
  }
  platform::Fd readFd(fds[0]);
  platform::Fd writeFd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on 1 and 2; both pipe ends themselves close at the exec.
  posix_spawn_file_actions_adddup2(&actions, writeFd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeFd.get(), STDERR_FILENO);
  std::vector<char*> argv = argvOf(pieces);
  pid_t pid = -1;
  int rc;
  {
    std::unique_lock<std::mutex> published = running.Lock();
    std::unique_lock<std::mutex> children = LockChildren();
    rc = posix_spawn(&pid, path.c_str(), &actions, defaultSignals(), argv.data(),
                     envp == nullptr ? environ : envp);
    if (rc == 0) {
      AddChild(pid);
      running.Spawned(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  writeFd.reset();
  if (rc != 0) {
    // glibc has already reaped the child whose exec failed.
    return {CombinedChild(), spawnError(path, rc)};
  }
  return {CombinedChild(pid, std::move(readFd), running), platform::Error()};
}

CombinedChild& CombinedChild::operator=(CombinedChild&& other) noexcept {
  if (this != &other) {
    drop();
    pid_ = std::exchange(other.pid_, -1);
    output_ = std::move(other.output_);
    published_ = other.published_;
  }
  return *this;
}

void CombinedChild::drop() {
  output_.reset();
  if (pid_ > 0) {
    (void)reap();
  }
}

platform::Error CombinedChild::Await(std::string& output) {
  // Read to end of file before waiting, so a build that writes more than the
  // pipe holds never blocks on it; only both ends of it are kept.
  CappedOutput capped;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(output_.get(), buf, sizeof buf);
    if (n > 0) {
      capped.Append(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  output += capped.Take();
  output_.reset();
  if (pid_ > 0) {
    awaitEndAwake(pid_);
  }
  return reap();
}

platform::Error CombinedChild::reap() {
  const pid_t pid = std::exchange(pid_, -1);
  // Ended first, reaped only once the pid is no longer published: until then
  // its id cannot pass to another process.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      return platform::SyscallError("wait", errno);
    }
  }
  published_.Withdraw();
  const std::optional<int> reaped = ReapChild(pid);
  if (!reaped) {
    return platform::SyscallError("wait", errno);
  }
  const int status = *reaped;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return platform::Error();
  }
  return platform::Error::New(platform::WaitStatusText(status));
}

std::pair<int, platform::Error> startProcess(const std::vector<std::string>& pieces,
                                             char* const* envp) {
  auto [path, err] = lookPath(pieces.at(0));
  if (err) {
    return {-1, err};
  }
  // No file actions and no attributes: the program gets the tool's three
  // streams and its process group, so Ctrl+C at the terminal reaches it too.
  std::vector<char*> argv = argvOf(pieces);
  pid_t pid = -1;
  int rc;
  {
    std::unique_lock<std::mutex> children = LockChildren();
    rc = posix_spawn(&pid, path.c_str(), nullptr, defaultSignals(), argv.data(),
                     envp == nullptr ? environ : envp);
    if (rc == 0) {
      AddChild(pid);
    }
  }
  if (rc != 0) {
    return {-1, spawnError(path, rc)};
  }
  return {pid, platform::Error()};
}

}  // namespace frelvo::run
