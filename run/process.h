// Processes by id: a signal sent, an end awaited or read without reaping, a reap.
#pragma once

#include <chrono>
#include <optional>

#include "platform/error.h"

namespace frelvo::run {

// Sends sig to the single process pid (> 0, never a group): empty on
// success, else "kill: TEXT".
platform::Error Kill(int pid, int sig);

// Sends sig to pid (> 0) and the processes it started (SignalTree): empty,
// or "kill: TEXT" for pid itself.
platform::Error KillTree(int pid, int sig);

// Reaps pid, a child, if it has ended, without blocking. True when it is
// gone (reaped now or no child of ours any more), false while it runs.
bool ReapIfEnded(int pid);

// The wait status of pid, a child, once it has ended, as waitpid(2) would
// give it, leaving it unreaped so that its id still names it; nullopt while
// it runs.
std::optional<int> EndStatus(int pid);

// Waits up to timeout for pid, a child, to end, and leaves it unreaped: true
// once it has ended (or is no child of ours), false while it still runs at
// the timeout. Through a pidfd, or by asking every few milliseconds where
// the kernel has none.
bool AwaitEnd(int pid, std::chrono::milliseconds timeout);

}  // namespace frelvo::run
