// The rebuild cycle: build, stop the previous program, start the new one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/error.h"
#include "run/run.h"

namespace frelvo::watch {

// Starts the build and the program. The tool's is RealProcessStarter; tests
// hand in fakes that start nothing.
class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Runs the build command line to completion, its output captured: empty on
  // exit status 0, else the build step's error text.
  virtual platform::Error Build(const std::string& buildCmd) = 0;
  // Starts the run command line on the tool's terminal without waiting: the
  // program's pid, or -1 and the start failure.
  virtual std::pair<int, platform::Error> Start(const std::string& runCmd) = 0;
};

// Sends signals to and reaps processes by id. The tool's is RealProcessSignaller.
class ProcessSignaller {
 public:
  virtual ~ProcessSignaller() = default;
  // Sends sig to the single process pid (> 0, never a group): empty on
  // success, else "kill: TEXT".
  virtual platform::Error Signal(int pid, int sig) = 0;
  // Reaps pid, a child, if it has ended, without blocking. True when it is
  // gone (reaped now or no child of ours any more), false while it runs.
  virtual bool Reap(int pid) = 0;
};

// run::BuildCode and run::Run. Every program it starts gets the held sockets;
// the build never does.
class RealProcessStarter final : public ProcessStarter {
 public:
  RealProcessStarter() = default;
  explicit RealProcessStarter(run::HeldSockets sockets) : sockets_(std::move(sockets)) {}

  platform::Error Build(const std::string& buildCmd) override;
  std::pair<int, platform::Error> Start(const std::string& runCmd) override;

 private:
  run::HeldSockets sockets_;
};

// kill(2) and waitpid(2) with WNOHANG.
class RealProcessSignaller final : public ProcessSignaller {
 public:
  platform::Error Signal(int pid, int sig) override;
  bool Reap(int pid) override;
};

// The rebuild cycle over one current program. Each RebuildAndRestart prints
// the banner lines and the running notice on standard output, logs failures,
// and after a successful build interrupts the previous program (without
// waiting for it) before it starts the new one. The build command is read
// from settings when the build starts, the run command when the program
// starts, so an edit counts at the next cycle.
//
// Cycles never overlap: one caller at a time, so no lock.
class Cycle {
 public:
  Cycle(config::Settings& settings, ProcessStarter& starter, ProcessSignaller& signaller)
      : settings_(settings), starter_(starter), signaller_(signaller) {}
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  // One cycle. When neither the interrupt nor the kill signal can be sent to
  // the previous program, ends the tool with status 1 after the two log lines.
  void RebuildAndRestart();

  // 0 while no program has been started, -1 when the last start failed, else
  // the pid of the last started program. That program is never reaped, so its
  // id names it (and no other process) even after it ended by itself.
  int currentPid() const { return currentPid_; }

 private:
  // Interrupts pid; kills it when the interrupt cannot be sent, and ends the
  // tool when neither can.
  void gracefulStop(int pid);
  // Reaps each replaced program that has ended, by its own id.
  void reapReplaced();

  config::Settings& settings_;
  ProcessStarter& starter_;
  ProcessSignaller& signaller_;
  int currentPid_ = 0;
  // Programs that a cycle signalled and replaced, not reaped yet.
  std::vector<int> replacedPids_;
};

}  // namespace frelvo::watch
