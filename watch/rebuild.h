// The rebuild cycle: build, stop the previous program, start the new one.
#pragma once

namespace frelvo::watch {

// One rebuild cycle over the shared process id: 0 none started yet, -1 the
// last start failed, >0 the last started program.
void rebuildCycle(int& currentPid);

}  // namespace frelvo::watch
