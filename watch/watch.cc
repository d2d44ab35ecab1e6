// Placeholder until the watch routine lands.
#include "watch/watch.h"

#include "platform/log.h"

namespace frelvo::watch {
void Start() { platform::Fatal("watching is not built yet"); }
}  // namespace frelvo::watch
