// The registry of started children, and orphans reaped by id: prctl(2), waitpid(2), /proc.
#include "run/children.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_set>

namespace frelvo::run {

namespace {

std::mutex& childrenLock() {
  static auto* lock = new std::mutex;  // never destroyed: threads may use it at exit
  return *lock;
}

std::unordered_set<int>& known() {
  static auto* set = new std::unordered_set<int>;
  return *set;
}

// The children that may be adopted orphans. The kernel gives an orphan to
// the first live thread of its subreaper, this process's main thread, which
// lives as long as the tool; a thread that starts a child holds it itself,
// and every such child is known. So one list is read, not one per thread.
std::vector<int> mayBeOrphans() {
  const int self = getpid();
  return ThreadChildrenOf(self, self);
}

// The children not started here that may still be waited for; under the lock.
std::vector<int> unknownChildren() {
  std::vector<int> ids;
  for (int pid : mayBeOrphans()) {
    if (!known().contains(pid)) {
      ids.push_back(pid);
    }
  }
  return ids;
}

}  // namespace

std::unique_lock<std::mutex> LockChildren() {
  return std::unique_lock(childrenLock());
}

void AddChild(int pid) {
  known().insert(pid);
}

std::optional<int> ReapChild(int pid) {
  std::lock_guard lock(childrenLock());
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  const int err = errno;
  known().erase(pid);
  if (r < 0) {
    errno = err;
    return std::nullopt;
  }
  return status;
}

std::optional<int> AwaitChild(int pid) {
  // Ended first, outside the lock; reaped under it, with its forgetting.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      const int err = errno;
      std::lock_guard lock(childrenLock());
      known().erase(pid);
      errno = err;
      return std::nullopt;
    }
  }
  return ReapChild(pid);
}

bool ReapChildIfEnded(int pid) {
  std::lock_guard lock(childrenLock());
  int status;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    return false;
  }
  known().erase(pid);
  return true;  // reaped, or no longer a child of ours
}

bool AdoptOrphans() {
  return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void ReapOrphans() {
  // Listed outside the lock, so a spawn or an owner's reap does not wait for
  // /proc. An id that has changed hands since is harmless: one the tool
  // started is known by then, and any other is no child of ours (ECHILD) or
  // an orphan adopted meanwhile, which is reaped alike.
  const std::vector<int> children = mayBeOrphans();
  std::lock_guard lock(childrenLock());
  for (int pid : children) {
    if (known().contains(pid)) {
      continue;
    }
    int status;
    while (waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

HeldProcesses HoldOrphans() {
  HeldProcesses held;
  std::lock_guard lock(childrenLock());
  // Under the lock no orphan is reaped, so each id listed still names it.
  for (int pid : unknownChildren()) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0) {
      held.Add(pid);
      held.AddDescendants(pid);
    }
  }
  return held;
}

}  // namespace frelvo::run
