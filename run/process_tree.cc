// The descendants of a process, found in /proc and signalled through pidfds.
#include "run/process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace frelvo::run {

namespace {

// A tree larger than this is no build's; the rest is left alone.
constexpr size_t kMaxDescendants = 4096;

std::string readSmallFile(const std::string& path) {
  std::string text;
  platform::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return text;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The parent's id from /proc/PID/stat; the name before it may hold any
// byte, so the fields are counted from its last closing parenthesis.
int parentOf(int pid) {
  const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // ") S PPID ...": the state, then the parent.
  size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 4 >= stat.size()) {
    return 0;
  }
  const char* p = stat.c_str() + end + 4;
  char* after = nullptr;
  long ppid = std::strtol(p, &after, 10);
  return after == p || ppid <= 0 || ppid > INT32_MAX ? 0 : static_cast<int>(ppid);
}

}  // namespace

namespace {

// The ids listed in /proc/PID/task/TID/children, appended to ids.
void appendListed(const std::string& list, std::vector<int>& ids) {
  const std::string text = readSmallFile(list);
  const char* p = text.c_str();
  char* end = nullptr;
  for (long id = std::strtol(p, &end, 10); end != p; id = std::strtol(p, &end, 10)) {
    if (id > 0 && id <= INT32_MAX) {
      ids.push_back(static_cast<int>(id));
    }
    p = end;
  }
}

}  // namespace

std::vector<int> ChildrenOf(int pid) {
  std::vector<int> ids;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  platform::Fd fd(open(tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return ids;
  }
  // Read raw: a directory stream would cost three more calls, at every restart.
  alignas(dirent64) char buf[4096];
  for (;;) {
    const ssize_t n = getdents64(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      if (e->d_name[0] != '.') {
        appendListed(tasks + e->d_name + "/children", ids);
      }
    }
  }
  return ids;
}

std::vector<int> ThreadChildrenOf(int pid, int tid) {
  std::vector<int> ids;
  appendListed("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children", ids);
  return ids;
}

namespace {

using Held = std::pair<int, platform::Fd>;  // an id and its pidfd, always close-on-exec

platform::Fd openPidfd(int pid) {
  return platform::Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// A pidfd turns readable once its process has ended, reaped or not.
bool ended(const platform::Fd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

// Every descendant of root, each held by a pidfd opened while its id still
// named a child of the process it was listed under.
std::vector<Held> holdDescendants(int root) {
  std::vector<Held> held;
  std::vector<int> parents{root};
  while (!parents.empty() && held.size() < kMaxDescendants) {
    int parent = parents.back();
    parents.pop_back();
    for (int child : ChildrenOf(parent)) {
      platform::Fd fd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
      if (!fd.valid()) {
        continue;  // ended already
      }
      // Checked after the pidfd is open: if the id had passed on before,
      // the process it names now is no child of parent.
      if (parentOf(child) != parent || held.size() >= kMaxDescendants) {
        continue;
      }
      held.emplace_back(child, std::move(fd));
      parents.push_back(child);
    }
  }
  return held;
}

}  // namespace

int SignalTree(int pid, int sig) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;  // 0 and -1 name groups, never one process
  }
  std::vector<Held> held = holdDescendants(pid);
  int rc = kill(pid, sig);
  const int killErrno = errno;
  for (const Held& h : held) {
    (void)syscall(SYS_pidfd_send_signal, h.second.get(), sig, nullptr, 0);
  }
  errno = killErrno;
  return rc;
}

// Whether the signal mask named field (as "SigIgn") of pid's status
// holds sig.
bool maskHolds(int pid, const char* field, int sig) {
  const std::string status = readSmallFile("/proc/" + std::to_string(pid) + "/status");
  const std::string name = std::string("\n") + field + ":";
  const size_t at = status.find(name);
  if (at == std::string::npos) {
    return false;
  }
  const unsigned long long mask = std::strtoull(status.c_str() + at + name.size(), nullptr, 16);
  return sig >= 1 && sig <= 64 && (mask >> (sig - 1) & 1) != 0;
}

bool HeldProcesses::holds(int pid) const {
  return std::any_of(held_.begin(), held_.end(),
                     [pid](const Entry& h) { return h.pid == pid && !ended(h.fd); });
}

void HeldProcesses::take(Entry entry) {
  if (!holds(entry.pid) && held_.size() < kMaxDescendants) {
    held_.push_back(std::move(entry));
  }
}

void HeldProcesses::Add(int pid) {
  if (pid <= 0 || holds(pid)) {
    return;
  }
  if (platform::Fd fd = openPidfd(pid); fd.valid()) {
    held_.push_back({pid, std::move(fd), 0});
  }
}

void HeldProcesses::AddDescendants(int pid) {
  if (pid <= 0) {
    return;
  }
  for (auto& h : holdDescendants(pid)) {
    take({h.first, std::move(h.second), 0});
  }
}

void HeldProcesses::Merge(HeldProcesses other) {
  for (Entry& h : other.held_) {
    take(std::move(h));
  }
}

void HeldProcesses::Drop(const HeldProcesses& other) {
  // A running process's id names no other while it runs.
  std::erase_if(held_, [&other](const Entry& h) { return !ended(h.fd) && other.holds(h.pid); });
}

std::vector<int> HeldProcesses::pids() const {
  std::vector<int> ids;
  ids.reserve(held_.size());
  for (const Entry& h : held_) {
    ids.push_back(h.pid);
  }
  return ids;
}

void HeldProcesses::holdStartedSince() {
  // Each one's list is trusted only while it still runs after the walk,
  // since a reused id lists another's children.
  for (size_t i = 0, n = held_.size(); i < n; ++i) {
    if (ended(held_[i].fd)) {
      continue;
    }
    std::vector<Held> below = holdDescendants(held_[i].pid);
    if (ended(held_[i].fd)) {
      continue;
    }
    for (auto& h : below) {
      take({h.first, std::move(h.second), 0});
    }
  }
}

void HeldProcesses::Signal(int sig, pid_t outside) {
  holdStartedSince();
  for (Entry& h : held_) {
    if (ended(h.fd)) {
      continue;
    }
    h.sent = sig;
    if (outside <= 0 || getpgid(h.pid) != outside) {
      (void)syscall(SYS_pidfd_send_signal, h.fd.get(), sig, nullptr, 0);
    }
  }
}

void HeldProcesses::SignalDeaf(int sig) {
  holdStartedSince();
  for (Entry& h : held_) {
    if (ended(h.fd)) {
      continue;
    }
    // Not the blocked mask: a shell blocks signals for moments of its own, and
    // a program that takes its signals with sigwait blocks them for good.
    if (h.sent == 0 || maskHolds(h.pid, "SigIgn", h.sent)) {
      h.sent = sig;
      (void)syscall(SYS_pidfd_send_signal, h.fd.get(), sig, nullptr, 0);
    }
  }
}

bool HeldProcesses::AwaitEnd(std::chrono::steady_clock::time_point deadline) const {
  using std::chrono::steady_clock;
  for (;;) {
    std::vector<pollfd> running;
    for (const Entry& h : held_) {
      if (!ended(h.fd)) {
        running.push_back({h.fd.get(), POLLIN, 0});
      }
    }
    if (running.empty()) {
      return true;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    int ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    // Woken by the first end; the rest are looked at again.
    if (poll(running.data(), running.size(), ms) < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace frelvo::run
