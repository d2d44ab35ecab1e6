// Placeholder until the rebuild cycle lands.
#include "watch/rebuild.h"

namespace frelvo::watch {
void rebuildCycle(int& currentPid) { (void)currentPid; }
}  // namespace frelvo::watch
