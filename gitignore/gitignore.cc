// The git check-ignore processes: started, fed paths in batches, and read;
// and the index's paths, which git never ignores.
#include "gitignore/gitignore.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/fd.h"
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

// Questions of at least this many paths go to the git that writes in blocks:
// making it write out its last answers costs about as much as a few dozen
// answers written one by one.
constexpr size_t kBatchedPaths = 64;

// A C library's output buffer holds at most this much (BUFSIZ, which bounds
// glibc's; musl's is smaller): once git has written as many bytes after an
// answer, the answer has been written out.
constexpr uint64_t kFlushBytes = 8192;
// Waiting this long for git with nothing come, the buffer is taken to be
// larger than thought: twice the bytes follow, up to kMaxFlushBytes.
constexpr int kFlushWaitMs = 250;
constexpr uint64_t kMaxFlushBytes = 1 << 20;

bool ignoredByPattern(std::string_view pattern) {
  return !pattern.empty() && pattern[0] != '!';
}

// Whether path lies strictly below top.
bool below(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
         (top == "/" || path[top.size()] == '/');
}

// The tool's environment with GIT_FLUSH set to flush, whatever the user's
// says: the answers' pace depends on it.
class GitEnv {
 public:
  explicit GitEnv(bool flush) : own_(flush ? "GIT_FLUSH=1" : "GIT_FLUSH=0") {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 10) != "GIT_FLUSH=") {
        envp_.push_back(*e);
      }
    }
    envp_.push_back(own_.data());
    envp_.push_back(nullptr);
  }
  char* const* envp() const { return envp_.data(); }

 private:
  std::string own_;
  std::vector<char*> envp_;
};

// Starts git with args in wd, in its own process group (Ctrl+C at the
// terminal must not end it before the tool), standard input from in and
// output to out (each kept open here), standard error to /dev/null.
std::pair<int, platform::Error> spawnGit(const std::string& git, std::vector<std::string> args,
                                         const std::string& wd, int in, int out,
                                         char* const* envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on 0 and 1; the originals close at the exec.
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, wd.c_str());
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
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  int rc;
  {
    // Known from the moment it exists, so that no reaper of unknown children takes its end.
    std::unique_lock<std::mutex> children = run::LockChildren();
    rc = posix_spawn(&pid, git.c_str(), &actions, &attr, argv.data(), envp);
    if (rc == 0) {
      run::AddChild(pid);
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return {-1, run::spawnError(git, rc)};
  }
  return {pid, platform::Error()};
}

// What `git ls-files -z` prints in top, or the failure.
std::pair<std::string, platform::Error> listIndex(const std::string& git, const std::string& top) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    return {"", platform::SyscallError("pipe", errno)};
  }
  platform::Fd readEnd(p[0]), writeEnd(p[1]);
  platform::Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null.valid()) {
    return {"", platform::PathError("open", "/dev/null", errno)};
  }
  auto [pid, err] = spawnGit(git, {"git", "ls-files", "-z"}, top, null.get(), writeEnd.get(),
                             GitEnv(true).envp());
  if (err) {
    return {"", err};
  }
  writeEnd.reset();
  std::string names;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    names.append(buf, static_cast<size_t>(n));
  }
  // An end that cannot be learned leaves the list as read to its end.
  const int status = run::AwaitChild(pid).value_or(0);
  if (WIFSIGNALED(status)) {
    return {"", platform::Errorf("git ls-files failed: signal {}", WTERMSIG(status))};
  }
  if (WEXITSTATUS(status) != 0) {
    return {"", platform::Errorf("git ls-files failed: exit status {}", WEXITSTATUS(status))};
  }
  return {std::move(names), platform::Error()};
}

}  // namespace

Tracked::Tracked(std::string names) : names_(std::move(names)) {
  if (!names_.empty() && names_.back() != '\0') {
    names_.push_back('\0');
  }
  if (names_.size() > UINT32_MAX) {
    names_.clear();  // past what the offsets hold: no index of that size exists
  }
  for (size_t i = 0; i < names_.size(); i = names_.find('\0', i) + 1) {
    starts_.push_back(static_cast<uint32_t>(i));
  }
  auto less = [this](uint32_t a, uint32_t b) { return at(a) < at(b); };
  if (!std::is_sorted(starts_.begin(), starts_.end(), less)) {
    std::sort(starts_.begin(), starts_.end(), less);
  }
}

bool Tracked::Covers(std::string_view rel) const {
  auto first = [this](auto from, std::string_view name) {
    return std::lower_bound(from, starts_.end(), name,
                            [this](uint32_t s, std::string_view n) { return at(s) < n; });
  };
  auto it = first(starts_.begin(), rel);
  if (it == starts_.end()) {
    return false;
  }
  if (at(*it) == rel) {
    return true;
  }
  std::string dir(rel);
  dir.push_back('/');
  it = first(it, dir);
  return it != starts_.end() && at(*it).starts_with(dir);
}

// One `git check-ignore --stdin -z -v -n --no-index`: the index is left to
// Tracked, since git would look through all of it for every path.
class Channel {
 public:
  // Its pid (> 0), our end of the socket pair, and whether its answers
  // come in blocks (GIT_FLUSH=0) rather than one write each.
  Channel(int pid, int fd, bool batched, std::string top)
      : pid_(pid), fd_(fd), batched_(batched), top_(std::move(top)) {}
  ~Channel() {
    close(fd_);  // git sees the end of its input and exits
    (void)run::AwaitChild(pid_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  static std::pair<std::unique_ptr<Channel>, platform::Error> Start(const std::string& git,
                                                                    const std::string& wd,
                                                                    const std::string& top,
                                                                    bool batched);

  // Queues a question of paths (absolute, below top, no NUL) and sends what
  // the socket takes; false when git has ended.
  bool Ask(const std::vector<std::string>& paths, uint64_t* id);
  // Sends and reads until question id is answered; false when git has ended.
  bool PumpUntil(uint64_t id);
  const std::vector<bool>& Got(uint64_t id) { return questions_.at(id).got; }
  void Forget(uint64_t id) { questions_.erase(id); }
  // The answer to id, not yet taken, is to be dropped as it comes.
  void Drop(uint64_t id) {
    if (id < answering_) {
      questions_.erase(id);
    } else {
      questions_.at(id).dropped = true;
    }
  }

 private:
  struct Question {
    size_t want;            // records to read
    std::vector<bool> got;  // read so far
    uint64_t sentEnd;       // sent_ once the whole question is sent
    uint64_t minEnd;        // received_ is at least this once it is answered
    bool dropped = false;
  };
  uint64_t queue(const std::vector<std::string>& paths, bool dropped);
  // Queues a path whose answer is dropped, long enough that git's answers
  // to question q come out of its buffer once bytes more follow them.
  void flushAfter(const Question& q, uint64_t bytes);
  bool pumpNow();   // sends and reads without waiting, as far as the socket allows
  bool sendSome();  // what the socket takes now; false when git has ended
  // Takes n bytes of git's answers; false on more answers than questions.
  bool parse(const char* buf, size_t n);

  const int pid_;  // git's, > 0
  const int fd_;   // our end of the socket pair that is git's input and output, close-on-exec
  const bool batched_;
  const std::string top_;
  // Questions in the order asked, from the oldest one not taken.
  std::map<uint64_t, Question> questions_;
  uint64_t nextId_ = 1;
  uint64_t answering_ = 1;  // the question git's next record answers
  std::string send_;        // what is still to send, from sendAt_ on
  size_t sendAt_ = 0;
  uint64_t sent_ = 0, queued_ = 0, received_ = 0, minQueued_ = 0;  // bytes, from the start
  // The record being read: the field so far, how many fields it has, its pattern.
  std::string field_, pattern_;
  int fields_ = 0;
};

std::pair<std::unique_ptr<Channel>, platform::Error> Channel::Start(const std::string& git,
                                                                    const std::string& wd,
                                                                    const std::string& top,
                                                                    bool batched) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return {nullptr, platform::SyscallError("socketpair", errno)};
  }
  platform::Fd theirs(sv[1]);
  auto [pid, err] =
      spawnGit(git, {"git", "check-ignore", "--stdin", "-z", "-v", "-n", "--no-index"}, wd, sv[1],
               sv[1], GitEnv(!batched).envp());
  if (err) {
    close(sv[0]);
    return {nullptr, err};
  }
  if (batched) {
    // A walk's questions are a batch job: git then takes a core when it is
    // free instead of taking it from the walk and the watches at each
    // question, with the same share of the processor otherwise. Its answers
    // come as they would without it when the call fails.
    const sched_param param{};
    (void)sched_setscheduler(pid, SCHED_BATCH, &param);
  }
  return {std::make_unique<Channel>(pid, sv[0], batched, top), platform::Error()};
}

uint64_t Channel::queue(const std::vector<std::string>& paths, bool dropped) {
  Question q;
  q.want = paths.size();
  q.got.reserve(paths.size());
  q.dropped = dropped;
  for (const auto& p : paths) {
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
  return id;
}

bool Channel::Ask(const std::vector<std::string>& paths, uint64_t* id) {
  *id = queue(paths, false);
  return pumpNow();
}

void Channel::flushAfter(const Question& q, uint64_t bytes) {
  const uint64_t after = minQueued_ - q.minEnd;
  if (after >= bytes) {
    return;
  }
  // Slashes git folds away: it matches the short name, and prints the path as asked.
  std::string path = top_ == "/" ? "" : top_;
  path.append(bytes - after, '/');
  path += "x";
  queue({path}, true);
}

bool Channel::PumpUntil(uint64_t id) {
  const Question& q = questions_.at(id);
  uint64_t flush = kFlushBytes;
  if (batched_) {
    flushAfter(q, flush);
  }
  char buf[64 * 1024];
  while (answering_ <= id) {
    // The batched git needs the flushing path too; the other only the question.
    const uint64_t sendEnd = batched_ ? queued_ : q.sentEnd;
    if (sent_ < sendEnd || batched_) {
      pollfd p{fd_, static_cast<short>(POLLIN | (sent_ < sendEnd ? POLLOUT : 0)), 0};
      const int ready = poll(&p, 1, batched_ ? kFlushWaitMs : -1);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      if (ready == 0) {
        flush = std::min(flush * 2, kMaxFlushBytes);
        flushAfter(q, flush);
        continue;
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
    const bool wait = !batched_ && sent_ >= q.sentEnd;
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

bool Channel::sendSome() {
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

bool Channel::pumpNow() {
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

bool Channel::parse(const char* buf, size_t n) {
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
  auto [git, lookErr] = run::lookPath("git");
  if (lookErr) {
    return {nullptr, lookErr};
  }
  // git reads its ignore files while the index is listed.
  auto [prompt, startErr] = Channel::Start(git, wd, out, false);
  if (startErr) {
    return {nullptr, startErr};
  }
  auto [names, listErr] = listIndex(git, out);
  if (listErr) {
    return {nullptr, listErr};
  }
  return {std::unique_ptr<Checker>(
              new Checker(wd, out, git, std::move(prompt), Tracked(std::move(names)))),
          platform::Error()};
}

Checker::Checker(std::string wd, std::string top, std::string git, std::unique_ptr<Channel> prompt,
                 Tracked tracked)
    : wd_(std::move(wd)),
      top_(std::move(top)),
      git_(std::move(git)),
      prompt_(std::move(prompt)),
      tracked_(std::move(tracked)) {}

Checker::~Checker() = default;

Channel* Checker::channelFor(size_t paths) {
  if (paths < kBatchedPaths) {
    return prompt_.get();
  }
  if (!batched_) {
    auto [channel, err] = Channel::Start(git_, wd_, top_, true);
    if (err) {
      return nullptr;  // as if git had ended
    }
    batched_ = std::move(channel);
  }
  return batched_.get();
}

Checker::Pending Checker::Ask(const std::vector<std::string>& paths) {
  // Only paths below the top go to git: it ends on any other. Nor do the
  // index's, which it never ignores.
  std::vector<std::string> asked;
  std::vector<size_t> index;
  const size_t skip = top_ == "/" ? 1 : top_.size() + 1;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string abs =
        paths[i].starts_with('/') ? platform::Clean(paths[i]) : platform::Join(wd_, paths[i]);
    if (below(abs, top_) && abs.find('\0') == std::string::npos &&
        !tracked_.Covers(std::string_view(abs).substr(skip))) {
      asked.push_back(std::move(abs));
      index.push_back(i);
    }
  }
  std::lock_guard lock(mu_);
  if (asked.empty() || dead_) {
    return Pending(this, nullptr, 0, {}, paths.size());
  }
  Channel* channel = channelFor(asked.size());
  uint64_t id = 0;
  if (channel == nullptr || !channel->Ask(asked, &id)) {
    ended();
  }
  if (dead_) {
    return Pending(this, nullptr, 0, {}, paths.size());
  }
  return Pending(this, channel, id, std::move(index), paths.size());
}

Checker::Pending::~Pending() {
  if (id_ == 0) {
    return;
  }
  std::lock_guard lock(checker_->mu_);
  if (checker_->dead_) {
    channel_->Forget(id_);
  } else {
    channel_->Drop(id_);
  }
}

std::vector<bool> Checker::Pending::Answers() {
  std::vector<bool> result(count_, false);
  if (id_ == 0) {
    return result;
  }
  std::lock_guard lock(checker_->mu_);
  if (!checker_->dead_ && !channel_->PumpUntil(id_)) {
    checker_->ended();
  }
  if (!checker_->dead_) {
    const std::vector<bool>& got = channel_->Got(id_);
    for (size_t k = 0; k < index_.size(); ++k) {
      result[index_[k]] = got[k];
    }
  }
  channel_->Forget(id_);
  id_ = 0;
  return result;
}

void Checker::ended() {
  if (!dead_) {
    dead_ = true;
    platform::Log("gitignore: git check-ignore ended; from now on nothing counts as ignored");
  }
}

}  // namespace frelvo::gitignore
