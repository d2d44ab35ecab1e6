// Ending the tool by SIGTERM without leaving its program behind.
#pragma once

#include "watch/cycle.h"

namespace frelvo::watch {

// From now on SIGTERM, SIGINT, SIGHUP and SIGQUIT are taken by a thread of
// its own, which stops the cycle's programs and running build
// (Cycle::TerminateForExit: by SIGTERM, unless the terminal sent the signal
// to the whole group) and then ends the tool by that signal itself, writing
// nothing, so that its parent sees it killed by that signal as before. The
// signals are blocked in the calling thread, and so in every thread started
// from it later: call this before any other thread starts. A signal that
// the tool ignores stays ignored. The cycle must outlive the process.
void EndOnSigterm(Cycle& cycle);

}  // namespace frelvo::watch
