// The thread that takes SIGCHLD and reaps the replaced programs at once.
#pragma once

#include "watch/cycle.h"

namespace frelvo::watch {

// From now on a thread of its own waits for SIGCHLD and calls
// cycle.NoticeEnded() after each, so a replaced program is reaped as soon as
// it ends and the current program's end is told to the cycle's observer;
// then it reaps the orphans the tool adopted (run::ReapOrphans) that ended.
// SIGCHLD must be blocked in every thread (it is taken, never handled): call
// this after blocking it and before any other thread starts. The cycle must
// outlive the process.
void NoticeChildEnds(Cycle& cycle);

}  // namespace frelvo::watch
