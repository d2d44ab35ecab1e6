// The rebuild cycle and the reaping of the programs it replaced.
#include "watch/cycle.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>
#include <utility>

#include "platform/log.h"
#include "run/run.h"
#include "termstyle/termstyle.h"

namespace frelvo::watch {

namespace {

constexpr const char* kLineFormat = "\n                       >> {} << \n";

}  // namespace

platform::Error RealProcessStarter::Build(const std::string& buildCmd, run::PublishedPid build) {
  return run::BuildCode(buildCmd, build);
}

std::pair<int, platform::Error> RealProcessStarter::Start(const std::string& runCmd) {
  return run::Run(runCmd, sockets_);
}

platform::Error RealProcessSignaller::Signal(int pid, int sig) {
  if (::kill(pid, sig) != 0) {
    return platform::SyscallError("kill", errno);
  }
  return platform::Error();
}

bool RealProcessSignaller::Reap(int pid) {
  int status;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;  // reaped, or no longer a child of ours
}

void Cycle::reapReplaced() {
  std::erase_if(replacedPids_, [this](int pid) { return signaller_.Reap(pid); });
}

void Cycle::gracefulStop(int pid) {
  auto err = signaller_.Signal(pid, SIGINT);
  if (!err) {
    return;
  }
  platform::Logf("Signal error: {}", err);
  platform::Logf("gracefulStop doing kill");
  if (signaller_.Signal(pid, SIGKILL)) {
    _exit(1);
  }
}

void Cycle::TerminateForExit() {
  childLock_.lock();  // never unlocked: the tool ends next
  // Only ids > 0 name one process, as in the cycle. A current program that
  // ended by itself is still an unreaped child: the signal reaches nothing else.
  if (int pid = currentPid_; pid > 0) {
    (void)signaller_.Signal(pid, SIGTERM);
  }
  if (buildPid_ > 0) {
    (void)signaller_.Signal(buildPid_, SIGTERM);
  }
}

void Cycle::InterruptForExit() {
  childLock_.lock();  // never unlocked: the tool ends next
  if (int pid = currentPid_; pid > 0 && signaller_.Signal(pid, SIGINT)) {
    (void)signaller_.Signal(pid, SIGKILL);
  }
}

void Cycle::RebuildAndRestart() {
  if (Build() == Built::kOk) {
    Restart();
  }
}

void Cycle::SupersedeBuild() {
  std::lock_guard lock(childLock_);
  superseded_ = true;
  // Only ids > 0 name one process; 0 is a build not started or already ended.
  if (buildPid_ > 0) {
    (void)signaller_.Signal(buildPid_, SIGTERM);
  }
}

void Cycle::PrepareBuild() {
  std::lock_guard lock(childLock_);
  superseded_ = false;  // one made after the last build's end was meant for that one
  spawned_ = false;
}

bool Cycle::BuildSpawned() {
  std::lock_guard lock(childLock_);
  return spawned_;
}

void Cycle::DropBuild() {
  platform::Log(kSupersededLine);
}

Cycle::Built Cycle::Build() {
  reapReplaced();
  termstyle::New().StyleBold().BgGreen().Printf(kLineFormat, "( Start rebuilding )");
  platform::Error err =
      starter_.Build(settings_.GetBuildCmd(), {&childLock_, &buildPid_, &spawned_});
  bool superseded;
  {
    std::lock_guard lock(childLock_);
    superseded = std::exchange(superseded_, false);
    spawned_ = true;  // over: a change from now on is for the next build
  }
  // A build ended on purpose is no failure: its output would only mislead.
  if (superseded) {
    platform::Log(kSupersededLine);
    return Built::kSuperseded;
  }
  if (err) {
    platform::Logf("BuildCode failed: {}", err);
    return Built::kFailed;
  }
  return Built::kOk;
}

void Cycle::Restart() {
  // Only ids > 0 name one process: kill(-1) would reach every process we may signal.
  if (int pid = currentPid_; pid > 0) {
    termstyle::New().StyleBold().BgRed().Printf(
        kLineFormat, fmt::format("< GracefulStop running on pid={} >", pid));
    gracefulStop(pid);
    replacedPids_.push_back(pid);
  }
  // Two banners, nothing between them: one write.
  platform::WriteAll(
      STDOUT_FILENO,
      termstyle::New().StyleBold().BgMagenta().Sprintf(kLineFormat, "[ Build successfully ]") +
          termstyle::New().StyleBold().BgCyan().Sprintf(kLineFormat, "{ Start running }"));
  const std::string runCmd = settings_.GetRunCmd();
  platform::Error err;
  {
    // The id is known the moment the program runs: a SIGTERM cannot miss it.
    std::lock_guard lock(childLock_);
    int pid;
    std::tie(pid, err) = starter_.Start(runCmd);
    currentPid_ = pid;
  }
  if (err) {
    platform::Logf("Run Failed:{}", err);
  } else {
    termstyle::New().StyleItalic().ColorGreen().Println("Frelvo is running. Press Ctrl+C to stop");
  }
  // A program that ended at the interrupt is reaped now; a slower one at the next cycle.
  reapReplaced();
}

}  // namespace frelvo::watch
