// The rebuild cycle and the reaping of the programs it replaced.
#include "watch/rebuild.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "run/run.h"
#include "termstyle/termstyle.h"

namespace frelvo::watch {

namespace {

constexpr const char* kLineFormat = "\n                       >> {} << \n";

// Programs that a cycle signalled and replaced, not reaped yet. Cycles never
// overlap, so no lock.
std::vector<pid_t>& replacedPids() {
  static std::vector<pid_t> pids;
  return pids;
}

// Reaps each replaced program that has ended, by its own id, never blocking.
void reapReplaced() {
  std::erase_if(replacedPids(), [](pid_t pid) {
    int status;
    pid_t r;
    do {
      r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;  // reaped, or no longer a child of ours
  });
}

// Interrupts pid without waiting; kills it when the interrupt cannot be
// sent, and ends the tool when neither can.
void gracefulStop(pid_t pid, SignalSender send) {
  if (send(pid, SIGINT) == 0) {
    return;
  }
  platform::Logf("Signal error: {}", platform::SyscallError("kill", errno));
  platform::Logf("gracefulStop doing kill");
  if (send(pid, SIGKILL) != 0) {
    _exit(1);
  }
}

}  // namespace

void rebuildCycle(int& currentPid) {
  rebuildCycle(currentPid, ::kill);
}

void rebuildCycle(int& currentPid, SignalSender send) {
  reapReplaced();
  termstyle::New().StyleBold().BgGreen().Printf(kLineFormat, "( Start rebuilding )");
  if (auto err = run::BuildCode()) {
    platform::Logf("BuildCode failed: {}", err);
    return;
  }
  // Only ids > 0 name one process: kill(-1) would reach every process we may signal.
  if (currentPid > 0) {
    termstyle::New().StyleBold().BgRed().Printf(
        kLineFormat, fmt::format("< GracefulStop running on pid={} >", currentPid));
    gracefulStop(currentPid, send);
    replacedPids().push_back(currentPid);
  }
  // Two banners, nothing between them: one write.
  platform::WriteAll(
      STDOUT_FILENO,
      termstyle::New().StyleBold().BgMagenta().Sprintf(kLineFormat, "[ Build successfully ]") +
          termstyle::New().StyleBold().BgCyan().Sprintf(kLineFormat, "{ Start running }"));
  auto [pid, err] = run::Run();
  currentPid = pid;
  if (err) {
    platform::Logf("Run Failed:{}", err);
  } else {
    termstyle::New().StyleItalic().ColorGreen().Println("Frelvo is running. Press Ctrl+C to stop");
  }
  // A program that ended at the interrupt is reaped now; a slower one at the next cycle.
  reapReplaced();
}

}  // namespace frelvo::watch
