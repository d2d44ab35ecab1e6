// The git check-ignore process: started, fed paths in batches, and read.
#include "gitignore/gitignore.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "platform/log.h"
#include "platform/path.h"
#include "run/children.h"
#include "run/exec.h"

extern char** environ;

namespace frelvo::gitignore {

namespace {

// Each record of `check-ignore -v -n -z` has four NUL-ended fields: source,
// line number, pattern and the path as asked. No match leaves the first
// three empty; a negated pattern ("!keep.log") is a match that un-ignores.
constexpr int kFields = 4;

bool ignoredByPattern(std::string_view pattern) {
  return !pattern.empty() && pattern[0] != '!';
}

// Whether path lies strictly below top.
bool below(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
         (top == "/" || path[top.size()] == '/');
}

}  // namespace

std::pair<std::unique_ptr<Checker>, platform::Error> Checker::Start(const std::string& wd) {
  std::string out;
  auto [child, err] = run::startCombined({"git", "-C", wd, "rev-parse", "--show-toplevel"});
  if (!err) {
    err = child.Await(out);
  }
  if (err) {
    while (!out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    if (err.text().starts_with("exec: ") || err.text().starts_with("fork/exec ")) {
      return {nullptr, err};
    }
    return {nullptr,
            platform::Errorf("not in a git work tree: {}", out.empty() ? err.text() : out)};
  }
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  auto [path, lookErr] = run::lookPath("git");
  if (lookErr) {
    return {nullptr, lookErr};
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return {nullptr, platform::SyscallError("socketpair", errno)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on 0 and 1; both ends close at the exec.
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, wd.c_str());
  std::vector<std::string> args = {"git", "check-ignore", "--stdin", "-z", "-v", "-n"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own group: Ctrl+C at the terminal must not end it before the tool.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  int rc;
  {
    std::unique_lock<std::mutex> children = run::LockChildren();
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    if (rc == 0) {
      run::AddChild(pid);
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(sv[1]);
  if (rc != 0) {
    close(sv[0]);
    return {nullptr, run::spawnError(path, rc)};
  }
  return {std::unique_ptr<Checker>(new Checker(wd, out, sv[0], pid)), platform::Error()};
}

Checker::~Checker() {
  close(fd_);  // git sees the end of its input and exits
  (void)run::AwaitChild(pid_);
}

Checker::Pending Checker::Ask(const std::vector<std::string>& paths) {
  // Only paths below the top go to git: it ends on any other.
  std::vector<std::string> asked;
  std::vector<size_t> index;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string abs =
        paths[i].starts_with('/') ? platform::Clean(paths[i]) : platform::Join(wd_, paths[i]);
    if (below(abs, top_) && abs.find('\0') == std::string::npos) {
      asked.push_back(std::move(abs));
      index.push_back(i);
    }
  }
  std::lock_guard lock(mu_);
  if (asked.empty() || dead_) {
    return Pending(this, 0, {}, paths.size());
  }
  Question q;
  q.want = asked.size();
  q.got.reserve(asked.size());
  for (const auto& p : asked) {
    send_ += p;
    send_.push_back('\0');
    queued_ += p.size() + 1;
    // A record is at least its path and four NULs.
    minQueued_ += p.size() + kFields;
  }
  q.sentEnd = queued_;
  q.minEnd = minQueued_;
  const uint64_t id = nextId_++;
  questions_.emplace(id, std::move(q));
  if (!pumpNow()) {
    ended();
  }
  return Pending(this, id, std::move(index), paths.size());
}

Checker::Pending::~Pending() {
  if (id_ == 0) {
    return;
  }
  std::lock_guard lock(checker_->mu_);
  auto it = checker_->questions_.find(id_);
  if (checker_->dead_ || id_ < checker_->answering_) {
    checker_->questions_.erase(it);
  } else {
    it->second.dropped = true;
  }
}

std::vector<bool> Checker::Pending::Answers() {
  std::vector<bool> result(count_, false);
  if (id_ == 0) {
    return result;
  }
  std::lock_guard lock(checker_->mu_);
  if (!checker_->dead_ && !checker_->pumpUntil(id_)) {
    checker_->ended();
  }
  auto it = checker_->questions_.find(id_);
  if (!checker_->dead_) {
    for (size_t k = 0; k < index_.size(); ++k) {
      result[index_[k]] = it->second.got[k];
    }
  }
  checker_->questions_.erase(it);
  id_ = 0;
  return result;
}

void Checker::ended() {
  if (!dead_) {
    dead_ = true;
    platform::Log("gitignore: git check-ignore ended; from now on nothing counts as ignored");
  }
}

bool Checker::sendSome() {
  if (sendAt_ == send_.size()) {
    return true;
  }
  ssize_t n =
      ::send(fd_, send_.data() + sendAt_, send_.size() - sendAt_, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    return errno == EAGAIN || errno == EINTR;
  }
  sendAt_ += static_cast<size_t>(n);
  sent_ += static_cast<uint64_t>(n);
  if (sendAt_ == send_.size()) {
    send_.clear();
    sendAt_ = 0;
  }
  return true;
}

bool Checker::pumpNow() {
  char buf[64 * 1024];
  for (;;) {
    if (!sendSome()) {
      return false;
    }
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      return false;
    }
    if (n < 0) {
      return true;
    }
    if (!parse(buf, static_cast<size_t>(n))) {
      return false;
    }
  }
}

bool Checker::pumpUntil(uint64_t id) {
  const Question& q = questions_.at(id);
  char buf[64 * 1024];
  while (answering_ <= id) {
    if (sent_ < q.sentEnd) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      if ((p.revents & POLLOUT) && !sendSome()) {
        return false;
      }
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
    }
    // The question sent, git answers the rest of it: wait for as much as is
    // sure to come before it is answered, instead of waking for every record.
    const bool wait = sent_ >= q.sentEnd;
    const uint64_t sure = q.minEnd > received_ ? q.minEnd - received_ : 1;
    const size_t want =
        wait ? static_cast<size_t>(std::min<uint64_t>(sure, sizeof buf)) : sizeof buf;
    ssize_t n = recv(fd_, buf, want, wait ? MSG_WAITALL : MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      return false;
    }
    if (n > 0 && !parse(buf, static_cast<size_t>(n))) {
      return false;
    }
  }
  return true;
}

bool Checker::parse(const char* buf, size_t n) {
  received_ += n;
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] != '\0') {
      field_.push_back(buf[i]);
      continue;
    }
    if (++fields_ == 3) {
      pattern_ = field_;
    }
    field_.clear();
    if (fields_ < kFields) {
      continue;
    }
    fields_ = 0;
    auto it = questions_.find(answering_);
    if (it == questions_.end()) {
      return false;  // more answers than questions
    }
    it->second.got.push_back(ignoredByPattern(pattern_));
    if (it->second.got.size() == it->second.want) {
      if (it->second.dropped) {
        questions_.erase(it);
      }
      ++answering_;
    }
  }
  return true;
}

}  // namespace frelvo::gitignore
