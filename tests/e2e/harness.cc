// Process plumbing for the end-to-end tests.
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace frelvo::e2e {

std::string FrelvoBin() {
  const char* bin = getenv("FRELVO_BIN");
  if (bin == nullptr) {
    throw std::runtime_error("FRELVO_BIN is not set");
  }
  return bin;
}

namespace {

std::vector<std::string> buildEnv(const std::string& cwd, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("PWD=", 0) == 0 && !cwd.empty()) {
      continue;
    }
    env.push_back(entry);
  }
  if (!cwd.empty()) {
    env.push_back("PWD=" + cwd);
  }
  for (const auto& x : extra) {
    // "NAME=value" sets NAME, a bare "NAME" unsets it.
    const size_t eq = x.find('=');
    const std::string name = eq == std::string::npos ? x + "=" : x.substr(0, eq + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (eq != std::string::npos) {
      env.push_back(x);
    }
  }
  return env;
}

std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

int decode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return 128 + WTERMSIG(status);
}

// Spawns frelvo; stdout and stderr go to the given files.
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& extraEnv, const std::string& outPath,
            const std::string& errPath, bool ownGroup) {
  std::vector<std::string> argv = {FrelvoBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = buildEnv(cwd, extraEnv);
  auto cargv = cstrs(argv);
  auto cenv = cstrs(env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A test runner started as a background job of a non-interactive shell has
  // SIGINT ignored, and frelvo's programs would inherit that: give frelvo the
  // defaults an interactive user's terminal gives it.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error("posix_spawn of frelvo failed");
  }
  return pid;
}

bool waitFor(const std::string& path, const std::string& needle, int count,
             std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Count(ReadFile(path), needle) >= count; }, timeout,
                 std::chrono::milliseconds(10));
}

}  // namespace

Result RunFrelvo(const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& extraEnv) {
  TempDir logs;
  std::string outPath = logs.path() + "/out", errPath = logs.path() + "/err";
  pid_t pid = spawn(args, cwd, extraEnv, outPath, errPath, false);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {ReadFile(outPath), ReadFile(errPath), decode(status)};
}

Background::Background(const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& extraEnv)
    : outPath_(logs_.path() + "/out"), errPath_(logs_.path() + "/err") {
  pid_ = spawn(args, cwd, extraEnv, outPath_, errPath_, true);
}

Background::~Background() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    if (status_ < 0) {
      waitpid(pid_, nullptr, 0);
    }
  }
}

std::string Background::Out() const {
  return ReadFile(outPath_);
}
std::string Background::Err() const {
  return ReadFile(errPath_);
}

bool Background::WaitOut(const std::string& needle, int count,
                         std::chrono::milliseconds timeout) const {
  return waitFor(outPath_, needle, count, timeout);
}

bool Background::WaitErr(const std::string& needle, int count,
                         std::chrono::milliseconds timeout) const {
  return waitFor(errPath_, needle, count, timeout);
}

int Background::Wait(std::chrono::milliseconds timeout) {
  if (status_ < 0) {
    int status;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout,
                 std::chrono::milliseconds(10))) {
      return -1;
    }
    status_ = decode(status);
  }
  return status_;
}

void Background::SignalGroup(int sig) const {
  if (pid_ > 0) {
    kill(-pid_, sig);
  }
}

std::string HttpGet(int port, const std::string& accept) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return "";
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req =
        "GET / HTTP/1.0\r\n" + (accept.empty() ? "" : "Accept: " + accept + "\r\n") + "\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        out.append(buf, n);
      }
    }
  }
  close(fd);
  return out;
}

}  // namespace frelvo::e2e
