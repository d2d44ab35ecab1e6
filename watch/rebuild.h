// The rebuild cycle: build, stop the previous program, start the new one.
#pragma once

#include <sys/types.h>

namespace frelvo::watch {

// One rebuild cycle over the shared process id: 0 none started yet, -1 the
// last start failed, >0 the last started program. Prints the banner lines
// and the running notice, logs failures, interrupts the previous program
// after a successful build without waiting for it, and ends the tool with
// status 1 when neither the interrupt nor the kill signal can be sent.
//
// The program currentPid names is never reaped, so its id cannot pass to
// another process before the next cycle signals it. Programs a cycle has
// replaced are reaped, without blocking, at the start and end of each cycle.
void rebuildCycle(int& currentPid);

// The signal call, kill(2) by default: 0 on success, else -1 and errno.
using SignalSender = int (*)(pid_t pid, int sig);

// rebuildCycle with another signal call, for tests of the kill fallback.
void rebuildCycle(int& currentPid, SignalSender send);

}  // namespace frelvo::watch
