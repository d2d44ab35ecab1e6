// The thread that takes SIGCHLD and hands each to the cycle.
#include "watch/sigchld.h"

#include <signal.h>

#include <thread>

namespace frelvo::watch {

namespace {

[[noreturn]] void awaitChildEnds(Cycle& cycle, sigset_t chld) {
  for (;;) {
    // Several ends may come as one signal: NoticeEnded looks at every program.
    siginfo_t info;
    if (sigwaitinfo(&chld, &info) > 0) {
      cycle.NoticeEnded();
    }
  }
}

}  // namespace

void NoticeChildEnds(Cycle& cycle) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  std::thread(awaitChildEnds, std::ref(cycle), chld).detach();
}

}  // namespace frelvo::watch
