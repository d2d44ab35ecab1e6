// The thread that takes the ending signals and ends the tool after its program.
#include "watch/sigterm.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/temp_dir.h"
#include "platform/terminal.h"

namespace frelvo::watch {

namespace {

[[noreturn]] void awaitEnding(Cycle& cycle, sigset_t ending) {
  siginfo_t info;
  int sig;
  while ((sig = sigwaitinfo(&ending, &info)) < 0) {  // EINTR only
  }
  // The terminal sends its SIGINT, SIGQUIT and SIGHUP to the whole process
  // group, the program included: passing one on would make it two. Sent to
  // the tool alone (kill), they stop the program as SIGTERM does.
  cycle.TerminateForExit(sig == SIGTERM || info.si_code != SI_KERNEL, sig);
  platform::RestoreTerminal();
  platform::RemoveOwnTempDir();
  // Raised at this thread, where it is still blocked; unblocked, the default
  // action ends the whole process. Neither call can fail for these signals.
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  for (;;) {
    pause();
  }
}

}  // namespace

void EndOnSigterm(Cycle& cycle) {
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction sa;
    // One ignored at the start (a background job's SIGINT) was never meant to end the tool.
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN) {
      sigaddset(&ending, sig);
    }
  }
  if (sigisemptyset(&ending)) {
    return;
  }
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread(awaitEnding, std::ref(cycle), ending).detach();
}

}  // namespace frelvo::watch
