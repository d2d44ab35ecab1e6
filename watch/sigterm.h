// Ending the tool by SIGTERM without leaving its program behind.
#pragma once

#include "watch/cycle.h"

namespace frelvo::watch {

// From now on SIGTERM is taken by a thread of its own, which sends SIGTERM
// to the cycle's current program and running build (Cycle::TerminateForExit)
// and then ends the tool by SIGTERM itself, writing nothing, so that its
// parent sees it killed by that signal as before. The signal is blocked in
// the calling thread, and so in every thread started from it later: call
// this before any other thread starts. A SIGTERM that the tool ignores stays
// ignored and nothing is started. The cycle must outlive the process.
void EndOnSigterm(Cycle& cycle);

}  // namespace frelvo::watch
