// The rebuild cycle and the reaping of the programs it replaced.
#include "watch/cycle.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "config/duration.h"
#include "platform/log.h"
#include "platform/quote.h"
#include "platform/step.h"
#include "platform/temp_dir.h"
#include "run/children.h"
#include "run/process.h"
#include "run/run.h"
#include "termstyle/termstyle.h"

namespace frelvo::watch {

namespace {

constexpr const char* kLineFormat = "\n                       >> {} << \n";

}  // namespace

platform::Error RealProcessStarter::Build(const std::string& buildCmd, run::PublishedPid build) {
  return run::BuildCode(buildCmd, build, shell_);
}

ProcessStarter::PendingBuild RealProcessStarter::StartBuild(const std::string& buildCmd,
                                                            run::PublishedPid build) {
  return {buildCmd, run::StartBuildCode(buildCmd, build, shell_)};
}

platform::Error RealProcessStarter::FinishBuild(PendingBuild pending, run::PublishedPid) {
  return run::AwaitBuildCode(std::move(pending.started));
}

std::pair<int, platform::Error> RealProcessStarter::Start(const std::string& runCmd) {
  if (envFile_.path.empty()) {
    return run::Run(runCmd, sockets_, {}, shell_);
  }
  return run::Run(runCmd, sockets_, LoadEnvFile(envFile_), shell_);
}

bool ProcessSignaller::AwaitEnd(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

platform::Error RealProcessStarter::EnterWorkingDirectory() {
  return run::EnterWorkingDirectory();
}

platform::Error RealProcessSignaller::Signal(int pid, int sig) {
  return run::Kill(pid, sig);
}

platform::Error RealProcessSignaller::SignalTree(int pid, int sig) {
  return run::KillTree(pid, sig);
}

bool RealProcessSignaller::Reap(int pid) {
  return run::ReapIfEnded(pid);
}

std::optional<int> RealProcessSignaller::Ended(int pid) {
  return run::EndStatus(pid);
}

bool RealProcessSignaller::AwaitEnd(int pid, std::chrono::milliseconds timeout) {
  return run::AwaitEnd(pid, timeout);
}

run::HeldProcesses RealProcessSignaller::HoldDescendants(int pid) {
  run::HeldProcesses held;
  held.AddDescendants(pid);
  return held;
}

run::HeldProcesses RealProcessSignaller::HoldOrphans() {
  return run::HoldOrphans();
}

void Cycle::reapReplacedLocked() {
  std::erase_if(replaced_, [this](Replaced& r) {
    if (!signaller_.Reap(r.pid)) {
      return false;
    }
    // Ended: what it left that the stop signal cannot end (a background
    // job ignores SIGINT) goes too.
    if (!r.left.empty()) {
      r.left.SignalDeaf(SIGTERM);
    }
    return true;
  });
}

run::HeldProcesses Cycle::stopHolding(int pid, int sig,
                                      const std::function<void(run::HeldProcesses*)>& send) {
  // pid's first: one that ends meanwhile hands its children to the tool,
  // where the orphans are looked for next.
  run::HeldProcesses left;
  if (!stop_.tree || pid <= 0) {
    run::HeldProcesses orphans = signaller_.HoldOrphans();
    send(&left);
    orphans.Signal(sig);
    return orphans;
  }
  // The tree is signalled as soon as it is held, so nothing pid starts
  // meanwhile escapes the one walk. The orphans are looked for after it:
  // they then include what pid started since and what an ended member left,
  // while the tree's own members, which had sig already, keep their one.
  left = signaller_.HoldDescendants(pid);
  send(&left);
  run::HeldProcesses orphans = signaller_.HoldOrphans();
  orphans.Drop(left);
  orphans.Signal(sig);
  left.Merge(std::move(orphans));
  return left;
}

void Cycle::endTheRest(const std::vector<int>& known, run::HeldProcesses others,
                       std::chrono::steady_clock::time_point deadline, bool kill) {
  if (others.empty() && !(kill && stop_.timeout)) {
    return;  // nothing more to wait for: the tool ends at once, as it always has
  }
  std::vector<int> living;
  for (int pid : known) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!signaller_.AwaitEnd(pid, std::max(left, std::chrono::milliseconds(0)))) {
      living.push_back(pid);
    }
  }
  if (!others.empty()) {
    others.Merge(signaller_.HoldOrphans());  // those orphaned since
    others.SignalDeaf(SIGTERM);
  }
  if (!kill || !stop_.timeout) {
    return;
  }
  if (!others.empty() && !others.AwaitEnd(deadline)) {
    others.Signal(SIGKILL);
  }
  for (int pid : living) {
    (void)signalProgram(pid, SIGKILL);
  }
}

platform::Error Cycle::signalProgram(int pid, int sig, run::HeldProcesses* tree) {
  if (!stop_.tree) {
    return signaller_.Signal(pid, sig);
  }
  if (tree == nullptr) {
    return signaller_.SignalTree(pid, sig);
  }
  platform::Error err = signaller_.Signal(pid, sig);
  tree->Signal(sig);
  return err;
}

void Cycle::NoticeEnded() {
  std::optional<ProgramEnd> end;
  {
    std::lock_guard lock(childLock_);
    reapReplacedLocked();
    if (int pid = currentPid_; pid > 0 && !currentEnded_) {
      if (std::optional<int> status = signaller_.Ended(pid)) {
        currentEnded_ = true;
        end = ProgramEnd{pid, *status, stopping_};
      }
    }
  }
  if (!end || observer_ == nullptr) {
    return;
  }
  std::lock_guard lock(observerLock_);
  if (announcedPid_ == end->pid) {
    observer_->OnProgramEnded(*end);
  } else {
    earlyEnd_ = end;  // its start is told next, unless another program was started meanwhile
  }
}

void Cycle::announceStart(int pid) {
  if (observer_ == nullptr) {
    return;
  }
  std::lock_guard lock(observerLock_);
  announcedPid_ = pid;
  if (pid > 0) {
    observer_->OnProgramStarted();
  }
  if (earlyEnd_ && earlyEnd_->pid == pid) {
    observer_->OnProgramEnded(*earlyEnd_);
  }
  earlyEnd_.reset();
}

void Cycle::gracefulStop(int pid, run::HeldProcesses* tree) {
  auto err = signalProgram(pid, stop_.signal, tree);
  if (!err) {
    return;
  }
  platform::Logf("Signal error: {}", err);
  platform::Logf("gracefulStop doing kill");
  if (signalProgram(pid, SIGKILL, tree)) {
    platform::RemoveOwnTempDir();
    _exit(1);
  }
}

bool Cycle::awaitStop(int pid) {
  if (signaller_.AwaitEnd(pid, *stop_.timeout)) {
    return true;
  }
  if (auto err = signalProgram(pid, SIGKILL)) {
    platform::Logf("Signal error: {}", err);
    return false;
  }
  // A killed program ends at once unless the kernel holds it in a wait of its own.
  while (!signaller_.AwaitEnd(pid, std::chrono::hours(1))) {
  }
  platform::Logf("pid {} did not stop within {}: killed", pid,
                 config::DurationText(*stop_.timeout));
  return true;
}

void Cycle::TerminateForExit(bool forward, int sig) {
  childLock_.lock();  // never unlocked: the tool ends next
  stopping_ = true;
  const auto deadline = std::chrono::steady_clock::now() + stop_.timeout.value_or(kExitGrace);
  // Only ids > 0 name one process, as in the cycle. A program that ended is
  // still an unreaped child until reaped under this lock: the signal
  // reaches nothing else.
  std::vector<int> ids;
  if (int pid = currentPid_; pid > 0) {
    ids.push_back(pid);
  }
  // Held before any signal: what the programs and the build started, and
  // the orphans. What the replaced programs left had their stop signal.
  run::HeldProcesses others;
  for (Replaced& r : replaced_) {
    ids.push_back(r.pid);
    others.Merge(std::move(r.left));
  }
  std::vector<run::HeldProcesses> trees(ids.size());
  if (stop_.tree) {
    for (size_t i = 0; i < ids.size(); ++i) {
      trees[i] = signaller_.HoldDescendants(ids[i]);
    }
  }
  const int build = buildPid_;
  run::HeldProcesses buildLeft;
  if (build > 0) {
    buildLeft = signaller_.HoldDescendants(build);
  }
  run::HeldProcesses orphans = signaller_.HoldOrphans();
  if (forward) {
    for (size_t i = 0; i < ids.size(); ++i) {
      // What it started since its tree was held joins it first.
      if (stop_.tree) {
        trees[i].Merge(signaller_.HoldDescendants(ids[i]));
      }
      (void)signalProgram(ids[i], SIGTERM, &trees[i]);
    }
    orphans.Signal(SIGTERM);
    // The build alone: a shell script that traps the signal ends its own
    // commands; what it leaves gets SIGTERM once it has ended.
    if (build > 0) {
      (void)signaller_.Signal(build, SIGTERM);
    }
  } else {
    // The terminal reached its foreground group; a daemon left it.
    const pid_t group = getpgrp();
    for (run::HeldProcesses& tree : trees) {
      tree.Signal(sig, group);
    }
    orphans.Signal(sig, group);
    buildLeft.Signal(sig, group);
  }
  if (build > 0) {
    ids.push_back(build);
  }
  for (run::HeldProcesses& tree : trees) {
    others.Merge(std::move(tree));
  }
  others.Merge(std::move(orphans));
  others.Merge(std::move(buildLeft));
  endTheRest(ids, std::move(others), deadline, true);
}

void Cycle::InterruptForExit() {
  childLock_.lock();  // never unlocked: the tool ends next
  stopping_ = true;
  const auto deadline = std::chrono::steady_clock::now() + stop_.timeout.value_or(kExitGrace);
  std::vector<int> ids;
  const int pid = currentPid_;
  run::HeldProcesses others = stopHolding(pid, SIGINT, [this, pid](run::HeldProcesses* tree) {
    if (pid > 0 && signalProgram(pid, SIGINT, tree)) {
      (void)signalProgram(pid, SIGKILL, tree);
    }
  });
  if (pid > 0) {
    ids.push_back(pid);
  }
  // A build on the coalescer's thread would outlive the tool: it ends as a
  // superseded one does, its compilers with it.
  if (const int build = buildPid_; build > 0) {
    (void)signaller_.SignalTree(build, SIGTERM);
    ids.push_back(build);
  }
  endTheRest(ids, std::move(others), deadline, true);
}

void Cycle::RebuildAndRestart(std::optional<platform::Step>* opening) {
  if (Build(opening) == Built::kOk) {
    Restart();
  }
}

void Cycle::SupersedeBuild() {
  std::lock_guard lock(childLock_);
  superseded_ = true;
  // Only ids > 0 name one process; 0 is a build not started or already ended.
  // Its compilers too: left running they would slow the build that follows.
  if (buildPid_ > 0) {
    (void)signaller_.SignalTree(buildPid_, SIGTERM);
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

Cycle::Built Cycle::Build(std::optional<platform::Step>* opening) {
  BeginBuild(opening);
  return FinishBuild();
}

void Cycle::BeginBuild(std::optional<platform::Step>* opening) {
  {
    std::lock_guard lock(childLock_);
    reapReplacedLocked();
  }
  termstyle::New().StyleBold().BgGreen().Printf(kLineFormat, "( Start rebuilding )");
  // One look at the working directory and the configuration file serves up
  // to the build's start, and once more after preBuild commands.
  std::optional<platform::Step> own;
  std::optional<platform::Step>& step = opening != nullptr ? *opening : own;
  if (!step) {
    step.emplace();
  }
  // The working directory first: the build command is read in it.
  beginErr_ = starter_.EnterWorkingDirectory();
  preBuildFailed_ = false;
  if (!beginErr_) {
    if (const std::vector<std::string> lines = settings_.GetPreBuild(); !lines.empty()) {
      step.reset();  // the commands may change both
      beginErr_ = preBuild(lines);
      preBuildFailed_ = static_cast<bool>(beginErr_);
      step.emplace();
    }
  }
  if (!beginErr_) {
    pending_ = starter_.StartBuild(settings_.GetBuildCmd(), publishedBuild());
  }
  step.reset();  // the build runs: the caller's step too ends here
}

platform::Error Cycle::preBuild(const std::vector<std::string>& lines) {
  if (own_ != nullptr) {
    own_->Begin();
  }
  platform::Error err;
  for (const std::string& line : lines) {
    // Published as the build's, so that a stale cycle or the tool's end
    // reaches it; the build itself is still to be started (spawned_ stays).
    if (auto failed = starter_.PreBuild(line, run::PublishedPid(childLock_, buildPid_))) {
      err = platform::Errorf("preBuild {} failed: {}", platform::Quote(line), failed);
      break;
    }
    std::lock_guard lock(childLock_);
    if (superseded_) {
      // Stale already: the build is not started, and FinishBuild reports the
      // cycle as superseded before it looks at this.
      err = platform::Error::New(kSupersededLine);
      break;
    }
  }
  if (own_ != nullptr) {
    own_->End();
  }
  return err;
}

Cycle::Built Cycle::FinishBuild() {
  platform::Error err = std::exchange(beginErr_, platform::Error());
  if (!err) {
    err = starter_.FinishBuild(std::move(pending_), publishedBuild());
  }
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
    if (preBuildFailed_) {
      platform::Logf("{}", err);
    } else {
      platform::Logf("BuildCode failed: {}", err);
    }
    if (observer_ != nullptr) {
      std::lock_guard lock(observerLock_);
      observer_->OnBuildFailed(err.text());
    }
    return Built::kFailed;
  }
  built_ = true;
  return Built::kOk;
}

void Cycle::RestartOnly() {
  if (!built_) {
    RebuildAndRestart();
    return;
  }
  {
    std::lock_guard lock(childLock_);
    reapReplacedLocked();
  }
  termstyle::New().StyleBold().BgGreen().Printf(kLineFormat, "( Start restarting )");
  restart(false);
}

void Cycle::Reload(bool stylesOnly) {
  termstyle::New().StyleBold().BgGreen().Printf(
      kLineFormat, stylesOnly ? "( Reloading styles )" : "( Reloading pages )");
  if (observer_ != nullptr) {
    observer_->OnReload(stylesOnly);
  }
}

void Cycle::Restart() {
  restart(true);
}

void Cycle::restart(bool built) {
  // Only ids > 0 name one process: kill(-1) would reach every process we may signal.
  int ended = 0;            // the replaced program, awaited to its end and not reaped yet
  run::HeldProcesses left;  // what the replaced program leaves when it ends
  if (int pid = currentPid_; pid > 0) {
    termstyle::New().StyleBold().BgRed().Printf(
        kLineFormat, fmt::format("< GracefulStop running on pid={} >", pid));
    {
      // Before the signal: an end seen from now on is not the program's own doing.
      std::lock_guard lock(childLock_);
      stopping_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + stop_.timeout.value_or(kExitGrace);
    left = stopHolding(pid, stop_.signal,
                       [this, pid](run::HeldProcesses* tree) { gracefulStop(pid, tree); });
    if (stop_.timeout && awaitStop(pid)) {
      ended = pid;
      // What it left: SIGTERM now, SIGKILL for what still runs at the deadline.
      if (!left.empty()) {
        left.SignalDeaf(SIGTERM);
        if (!left.AwaitEnd(deadline)) {
          left.Signal(SIGKILL);
        }
      }
    }
  }
  // Two banners, nothing between them: one write.
  platform::WriteAll(STDOUT_FILENO, (built ? termstyle::New().StyleBold().BgMagenta().Sprintf(
                                                 kLineFormat, "[ Build successfully ]")
                                           : std::string()) +
                                        termstyle::New().StyleBold().BgCyan().Sprintf(
                                            kLineFormat, "{ Start running }"));
  // One look at the working directory and the configuration file serves up
  // to the program's start.
  std::optional<platform::Step> step(std::in_place);
  platform::Error err = starter_.EnterWorkingDirectory();
  const std::string runCmd = err ? "" : settings_.GetRunCmd();
  {
    // The id is known the moment the program runs: a SIGTERM cannot miss it.
    std::lock_guard lock(childLock_);
    // Reaped under the lock with the id's change, so no id a holder reads has passed on.
    if (ended > 0) {
      (void)signaller_.Reap(ended);
    } else if (int old = currentPid_; old > 0) {
      replaced_.push_back({old, std::move(left)});
    }
    int pid = -1;
    if (!err) {
      std::tie(pid, err) = starter_.Start(runCmd);
    }
    currentPid_ = pid;
    stopping_ = false;
    currentEnded_ = false;
  }
  step.reset();
  if (err) {
    platform::Logf("Run Failed:{}", err);
  } else {
    termstyle::New().StyleItalic().ColorGreen().Println("Frelvo is running. Press Ctrl+C to stop");
  }
  announceStart(currentPid_);
  // A program that ended at the interrupt is reaped now; a slower one as soon
  // as NoticeEnded sees its end, or at the next cycle.
  {
    std::lock_guard lock(childLock_);
    reapReplacedLocked();
  }
}

void RunWork(Cycle& cycle, Work work, std::optional<platform::Step>* opening) {
  if (work != Work::kBuild && opening != nullptr) {
    opening->reset();  // a restart may wait for the program's end first
  }
  switch (work) {
    case Work::kBuild:
      cycle.RebuildAndRestart(opening);
      return;
    case Work::kRestart:
      cycle.RestartOnly();
      return;
    case Work::kReload:
    case Work::kStyles:
      cycle.Reload(work == Work::kStyles);
      return;
  }
}

}  // namespace frelvo::watch
