// Signalling a process together with every process it started.
#pragma once

namespace frelvo::run {

// Sends sig to pid (> 0) and to each of its descendants that still runs: a
// build ended early must not leave its compilers running, unseen, on the
// CPU the next build needs. The descendants are found through
// /proc/PID/task/TID/children and each is held by a pidfd checked against
// its parent before pid itself is signalled, so no reused id is reached and
// none is lost when pid ends first. Returns what kill(2) on pid returned
// (0, or -1 with errno set); the descendants are signalled best-effort.
int SignalTree(int pid, int sig);

}  // namespace frelvo::run
