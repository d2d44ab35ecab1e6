// The thread that takes SIGTERM and ends the tool after its program.
#include "watch/sigterm.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace frelvo::watch {

namespace {

[[noreturn]] void awaitSigterm(Cycle& cycle, sigset_t term) {
  siginfo_t info;
  while (sigwaitinfo(&term, &info) < 0) {  // EINTR only
  }
  cycle.TerminateForExit();
  // Raised at this thread, where it is still blocked; unblocked, the default
  // action ends the whole process. Neither call can fail for SIGTERM.
  (void)signal(SIGTERM, SIG_DFL);
  (void)raise(SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  for (;;) {
    pause();
  }
}

}  // namespace

void EndOnSigterm(Cycle& cycle) {
  struct sigaction sa;
  if (sigaction(SIGTERM, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
    return;  // started under an ignore: the tool was never meant to end by it
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread(awaitSigterm, std::ref(cycle), term).detach();
}

}  // namespace frelvo::watch
