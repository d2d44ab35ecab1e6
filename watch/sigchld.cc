// The thread that takes SIGCHLD: replaced programs and adopted orphans reaped as they end.
#include "watch/sigchld.h"

#include <signal.h>

#include <thread>

#include "run/children.h"

namespace frelvo::watch {

namespace {

[[noreturn]] void awaitChildEnds(Cycle& cycle, sigset_t chld) {
  for (;;) {
    // Several ends may come as one signal: NoticeEnded looks at every
    // program, ReapOrphans at every child that nobody waits for.
    siginfo_t info;
    if (sigwaitinfo(&chld, &info) > 0) {
      cycle.NoticeEnded();
      run::ReapOrphans();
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
