// Signalling a process together with every process it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace frelvo::run {

// Sends sig to pid (> 0) and to each of its descendants that still runs: a
// build ended early must not leave its compilers running, unseen, on the
// CPU the next build needs. The descendants are found through
// /proc/PID/task/TID/children and each is held by a pidfd checked against
// its parent before pid itself is signalled, so no reused id is reached and
// none is lost when pid ends first. Returns what kill(2) on pid returned
// (0, or -1 with errno set); the descendants are signalled best-effort.
int SignalTree(int pid, int sig);

// The ids that pid's threads list as their children (pid may be getpid());
// some may have ended, and their ids passed on, by the time they are read.
std::vector<int> ChildrenOf(int pid);

// The ids that pid's thread tid lists as its children: those it started,
// and, for a child subreaper's first thread, the orphans given to it.
std::vector<int> ThreadChildrenOf(int pid, int tid);

// Processes held by pidfds, to be signalled or awaited later: however late
// that comes, each id reaches the process it named when it was held, or
// nothing once that one has ended.
class HeldProcesses {
 public:
  HeldProcesses() = default;
  HeldProcesses(HeldProcesses&&) noexcept = default;
  HeldProcesses& operator=(HeldProcesses&&) noexcept = default;
  HeldProcesses(const HeldProcesses&) = delete;
  HeldProcesses& operator=(const HeldProcesses&) = delete;

  // Holds pid (> 0) itself. The caller vouches that the id names the
  // process meant: a child of ours that nobody can reap meanwhile.
  void Add(int pid);
  // Holds every descendant of pid (> 0, not pid itself), each checked
  // against its parent once its pidfd is open.
  void AddDescendants(int pid);
  // Takes over what other holds; an id held by both is kept once.
  void Merge(HeldProcesses other);
  // Lets go of each process that other holds too.
  void Drop(const HeldProcesses& other);

  bool empty() const { return held_.empty(); }
  // The ids held, in the order they were held.
  std::vector<int> pids() const;

  // Sends sig to each held process that still runs, after holding what
  // each has started since (so a helper's own children go with it).
  // Best-effort: one that ends meanwhile is skipped. With outside > 0, only
  // those outside process group outside get it (the others had it already
  // from the terminal); all count as sent it.
  void Signal(int sig, pid_t outside = 0);
  // As Signal, but only to those that the signal sent before cannot end:
  // sent none yet, or ignoring the one sent. One that handles it (or
  // blocks it to take it with sigwait) is left to finish its own way.
  void SignalDeaf(int sig);
  // Waits until every held process has ended or the deadline has passed:
  // true when none runs any more.
  bool AwaitEnd(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Entry {
    int pid;
    platform::Fd fd;  // a pidfd, always close-on-exec
    int sent;         // the last signal it was sent, 0 for none
  };
  bool holds(int pid) const;
  void take(Entry entry);
  void holdStartedSince();

  std::vector<Entry> held_;
};

}  // namespace frelvo::run
