// The rebuild cycle: build, stop the previous program, start the new one.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/error.h"
#include "platform/step.h"
#include "run/process_tree.h"
#include "run/run.h"
#include "watch/change_rules.h"
#include "watch/env_file.h"
#include "watch/own_writes.h"

namespace frelvo::watch {

// Starts the build and the program. The tool's is RealProcessStarter; tests
// hand in fakes that start nothing.
class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Runs the build command line to completion, its output captured: empty on
  // exit status 0, else the build step's error text. The build's pid is
  // published in build while it runs (see run::PublishedPid).
  virtual platform::Error Build(const std::string& buildCmd, run::PublishedPid build) = 0;
  // Runs one preBuild command line as Build runs the build's: the same
  // pieces, directory and captured output.
  virtual platform::Error PreBuild(const std::string& line, run::PublishedPid running) {
    return Build(line, running);
  }
  // Build in two steps, for a cycle that starts its build on one thread and
  // waits for it on another. The defaults leave it all to FinishBuild.
  struct PendingBuild {
    std::string cmd;
    run::StartedBuild started;  // none when StartBuild left it all to FinishBuild
  };
  virtual PendingBuild StartBuild(const std::string& buildCmd, run::PublishedPid /*build*/) {
    return {buildCmd, {}};
  }
  virtual platform::Error FinishBuild(PendingBuild pending, run::PublishedPid build) {
    return Build(pending.cmd, build);
  }
  // Starts the run command line on the tool's terminal without waiting: the
  // program's pid, or -1 and the start failure.
  virtual std::pair<int, platform::Error> Start(const std::string& runCmd) = 0;
  // Determines and enters the working directory before a command line is
  // read, so a removed one fails ("Getwd failed: …") without a read of the
  // configuration file in it. The default succeeds.
  virtual platform::Error EnterWorkingDirectory() { return platform::Error(); }
};

// Sends signals to and reaps processes by id. The tool's is RealProcessSignaller.
class ProcessSignaller {
 public:
  virtual ~ProcessSignaller() = default;
  // Sends sig to the single process pid (> 0, never a group): empty on
  // success, else "kill: TEXT".
  virtual platform::Error Signal(int pid, int sig) = 0;
  // Sends sig to pid (> 0) and to every process it started, as far as they
  // can be found; the default reaches pid alone.
  virtual platform::Error SignalTree(int pid, int sig) { return Signal(pid, sig); }
  // Reaps pid, a child, if it has ended, without blocking. True when it is
  // gone (reaped now or no child of ours any more), false while it runs.
  virtual bool Reap(int pid) = 0;
  // The wait status of pid, a child, once it has ended, leaving it unreaped
  // so that its id still names it; nullopt while it runs. The default knows
  // of no end: it serves signallers whose ids name no real process.
  virtual std::optional<int> Ended(int /*pid*/) { return std::nullopt; }
  // Waits up to timeout for pid, a child, to end, and leaves it unreaped:
  // true once it has ended (or is no child of ours), false while it still
  // runs at the timeout. The default asks Reap every 10 ms, which does reap:
  // it serves signallers whose ids name no real process.
  virtual bool AwaitEnd(int pid, std::chrono::milliseconds timeout);
  // Holds the processes that pid (> 0) started, to reach them after pid
  // has ended. The default holds none: it serves signallers whose ids name
  // no real process.
  virtual run::HeldProcesses HoldDescendants(int /*pid*/) { return {}; }
  // Holds the children the tool did not start (orphans it adopted) with
  // what they started; the default holds none.
  virtual run::HeldProcesses HoldOrphans() { return {}; }
};

// run::BuildCode and run::Run. Every program it starts gets the held sockets
// and the variables of the env file, read at each start; the build never does.
// With a shell, both command lines run as SHELL -c LINE.
class RealProcessStarter final : public ProcessStarter {
 public:
  RealProcessStarter() = default;
  explicit RealProcessStarter(run::HeldSockets sockets, EnvFile envFile = {},
                              std::string shell = {})
      : sockets_(std::move(sockets)), envFile_(std::move(envFile)), shell_(std::move(shell)) {}

  platform::Error Build(const std::string& buildCmd, run::PublishedPid build) override;
  PendingBuild StartBuild(const std::string& buildCmd, run::PublishedPid build) override;
  platform::Error FinishBuild(PendingBuild pending, run::PublishedPid build) override;
  std::pair<int, platform::Error> Start(const std::string& runCmd) override;
  platform::Error EnterWorkingDirectory() override;

 private:
  run::HeldSockets sockets_;
  EnvFile envFile_;
  std::string shell_;
};

// The processes of this machine, through run/process.h.
class RealProcessSignaller final : public ProcessSignaller {
 public:
  platform::Error Signal(int pid, int sig) override;
  platform::Error SignalTree(int pid, int sig) override;
  bool Reap(int pid) override;
  std::optional<int> Ended(int pid) override;
  bool AwaitEnd(int pid, std::chrono::milliseconds timeout) override;
  run::HeldProcesses HoldDescendants(int pid) override;
  run::HeldProcesses HoldOrphans() override;
};

// How a cycle stops the program it replaces: the signal it sends, and when
// timeout is set, how long it then waits for the end before it kills the
// program and waits on. Without a timeout nothing waits.
// With tree set, each signal the program gets reaches every process it
// started too: a shell that runs the line waits for its commands and passes
// no signal on, so signalled alone it would leave them running. The tool's
// orphans get it as well, and once the program has ended, what it left that
// ignores or blocks the signal gets SIGTERM (with timeout, SIGKILL for all
// that runs at the deadline): a shell's background job ignores SIGINT.
struct StopPolicy {
  int signal = SIGINT;
  std::optional<std::chrono::milliseconds> timeout;
  bool tree = false;
};

// The end of the current program (the one started last).
struct ProgramEnd {
  int pid = 0;
  int status = 0;  // its wait status, as waitpid(2) gives it (platform::WaitStatusText)
  // True when the tool had sent it the stop signal, to replace it or on the
  // way out; false when it ended by itself.
  bool stopped = false;
};

// Told what a cycle came to, for a follower beside the terminal (the browser
// proxy). OnBuildFailed and OnProgramStarted are called on the cycle's thread,
// after the cycle's own output; OnProgramEnded on the thread that calls
// Cycle::NoticeEnded. Calls never overlap, and each must return at once,
// without calling the cycle.
class CycleObserver {
 public:
  virtual ~CycleObserver() = default;
  // The build failed; output is the build step's error text.
  virtual void OnBuildFailed(const std::string& output) = 0;
  // A new program was started.
  virtual void OnProgramStarted() = 0;
  // Files that need neither a build nor a restart changed: open pages
  // reload, or with stylesOnly (only .css files) swap their stylesheets.
  virtual void OnReload(bool /*stylesOnly*/) {}
  // The current program ended: once per program, always after its
  // OnProgramStarted, and before the next program's. A program that ends
  // only after the next one started is no longer current and is not told.
  // The program stays unreaped until it is replaced, so its id names no
  // other process.
  virtual void OnProgramEnded(const ProgramEnd& /*end*/) {}
};

// The rebuild cycle over one current program. Each RebuildAndRestart prints
// the banner lines and the running notice on standard output, logs failures,
// and after a successful build stops the previous program as stop says
// (by default an interrupt, without waiting for it) before it starts the
// new one. A program awaited to its end is reaped right before the start. The build command is read
// from settings when the build starts, the run command when the program
// starts, so an edit counts at the next cycle.
//
// Cycles never overlap: one caller at a time. Another thread may end the
// tool meanwhile through TerminateForExit or InterruptForExit.
// The line of a build ended or dropped because newer changes made it stale.
inline constexpr const char* kSupersededLine = "build superseded by newer changes";

class Cycle {
 public:
  Cycle(config::Settings& settings, ProcessStarter& starter, ProcessSignaller& signaller,
        StopPolicy stop = {})
      : settings_(settings), starter_(starter), signaller_(signaller), stop_(stop) {}
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  // From the next cycle on, observer (null for none, the default) is told
  // each cycle's outcome. Set it before the first cycle.
  void SetObserver(CycleObserver* observer) { observer_ = observer; }
  // own (null for none, the default) is told when the preBuild commands run.
  // Set it before the first cycle.
  void SetOwnWrites(OwnWrites* own) { own_ = own; }

  // One cycle: Build, then Restart after a good build. When neither the
  // interrupt nor the kill signal can be sent to the previous program, ends
  // the tool with status 1 after the two log lines. With opening, the
  // platform::Step the caller began (or none) goes on into the build's start
  // and ends there.
  void RebuildAndRestart(std::optional<platform::Step>* opening = nullptr);

  // The halves of a cycle, for a caller that may drop a build's result.
  enum class Built { kOk, kFailed, kSuperseded };
  // Reaps, prints the first banner and builds. A failed build logs
  // "BuildCode failed: …"; one that SupersedeBuild reached logs
  // kSupersededLine instead, whether it ended early or not.
  Built Build(std::optional<platform::Step>* opening = nullptr);
  // Build in two halves, for a caller that starts the build on one thread
  // and waits for it on another: BeginBuild reaps, prints the banner and
  // starts the build's process; FinishBuild waits for it and reports as Build
  // does. Build is the two in a row.
  void BeginBuild(std::optional<platform::Step>* opening = nullptr);
  Built FinishBuild();
  // After kOk: stops the previous program and starts the new one.
  void Restart();
  // A cycle that needs no build: "( Start restarting )", then the program is
  // stopped and started again as after a build, without "[ Build
  // successfully ]". Before any build succeeded there is no program of this
  // run to restart, so it is a whole RebuildAndRestart.
  void RestartOnly();
  // A cycle that needs neither: "( Reloading pages )" or, with stylesOnly,
  // "( Reloading styles )", and the observer's OnReload.
  void Reload(bool stylesOnly);
  // After kOk, when newer changes made the result stale: logs kSupersededLine.
  void DropBuild();
  // From any thread, while a Build runs: asks it to end, sending SIGTERM to
  // the build's process (an id > 0) if it still runs; that Build then
  // reports kSuperseded. Waits for good once the cycle is held for exit.
  void SupersedeBuild();
  // For a caller that runs the builds on a thread of its own, right before
  // Build: from here until the build's process has started, BuildSpawned is
  // false, and a request of SupersedeBuild made before is forgotten.
  void PrepareBuild();
  // False from PrepareBuild until the build's process has started: a change
  // seen now will be read by that build. True otherwise (also once it ended).
  bool BuildSpawned();

  // For the thread that takes SIGCHLD, called after each (and harmless at any
  // other time, from any thread): reaps every replaced program that has
  // ended, so none stays a zombie, and tells the observer once when the
  // current program has ended. The current program itself is never reaped.
  void NoticeEnded();

  // 0 while no program has been started, -1 when the last start failed, else
  // the pid of the last started program. That program is never reaped, so its
  // id names it (and no other process) even after it ended by itself.
  // Callable from any thread.
  int currentPid() const { return currentPid_; }

  // For ending the tool by a signal, from any thread: with forward, sends
  // SIGTERM to the current program (an id > 0) and to each replaced program
  // not reaped yet, each with every process it started (as the stop policy
  // says), to the tool's orphans, and to a build that is running (its leader
  // alone, so that a script's trap ends its own commands); without (the
  // terminal has sent sig to its foreground group already) sends sig only to
  // those of them outside the tool's process group. When they started
  // others, it waits up to the stop timeout (else kExitGrace) for the programs
  // and the build to end, then sends SIGTERM to what they left that its
  // signal cannot end (ignored or blocked, or never sent). With a stop
  // timeout it kills what still runs at its end. Holds the cycle for good
  // (below). Writes nothing; the caller then ends the tool.
  void TerminateForExit(bool forward = true, int sig = SIGTERM);

  // For a fatal line: interrupts the current program (an id > 0), or kills
  // it when the interrupt cannot be sent, and the tool's orphans; a build in
  // progress and what it started get SIGTERM. What they left gets SIGTERM,
  // and with a stop timeout what still runs at its end is killed, as at
  // TerminateForExit. Holds the cycle for good.
  // Writes nothing; the caller then writes its line and ends the tool.
  //
  // Holding the cycle: from the call on, the cycle starts no build and no
  // program, and a cycle in progress waits for good at its next start or at
  // its build's end, before it reports anything of it. So nothing is left
  // running that the caller did not signal, and no id it signals can have
  // passed to another process. A second call of either method waits for good.
  void InterruptForExit();

  // How long the tool's end waits, without a stop timeout, for a program or
  // build that started others to end before those get SIGTERM.
  static constexpr std::chrono::milliseconds kExitGrace{2000};

 private:
  // A program replaced and not reaped yet, with what it left when stopped.
  struct Replaced {
    int pid;
    run::HeldProcesses left;
  };
  // Stops pid (0 or less for none) through send, which sends it sig with
  // the tree it is handed, and returns what the stop leaves behind: the
  // processes pid started (with the tree policy, held just before the
  // signal) and the tool's orphans, sent sig after it.
  run::HeldProcesses stopHolding(int pid, int sig,
                                 const std::function<void(run::HeldProcesses*)>& send);
  // After the programs or build of known have been signalled: when they
  // started others, waits for them up to the deadline, then SIGTERM to
  // those of the others that their signal cannot end and, with kill,
  // SIGKILL at the deadline to all that runs.
  void endTheRest(const std::vector<int>& known, run::HeldProcesses others,
                  std::chrono::steady_clock::time_point deadline, bool kill);
  // Sends pid the stop signal; kills it when that cannot be sent, and ends
  // the tool when neither can.
  void gracefulStop(int pid, run::HeldProcesses* tree = nullptr);
  // sig to the program pid, with its tree when the stop policy says so.
  // With tree, the processes pid started, held by the caller, get sig
  // through their hold instead of a walk of their own.
  platform::Error signalProgram(int pid, int sig, run::HeldProcesses* tree = nullptr);
  // Waits for pid's end up to the stop timeout, then kills it and waits on,
  // with a log line. False when it runs on because the kill cannot be sent.
  // Takes no lock: until the start, pid stays current and unreaped, so a
  // SIGTERM to the tool meanwhile reaches it.
  bool awaitStop(int pid);
  // Runs the preBuild lines in order until one fails: `preBuild "LINE"
  // failed: …` with that line's build-step error, or empty.
  platform::Error preBuild(const std::vector<std::string>& lines);
  // Restart's work; built says whether a build came before it.
  void restart(bool built);
  // Where the build's process is published: buildPid_ and spawned_.
  run::PublishedPid publishedBuild() { return {childLock_, buildPid_, &spawned_}; }
  // Reaps each replaced program that has ended, by its own id. Under the lock.
  void reapReplacedLocked();
  // Tells the observer of the program just started (-1 for a failed start),
  // and of its end if NoticeEnded saw that first.
  void announceStart(int pid);

  config::Settings& settings_;
  ProcessStarter& starter_;
  ProcessSignaller& signaller_;
  const StopPolicy stop_;
  CycleObserver* observer_ = nullptr;
  OwnWrites* own_ = nullptr;
  bool built_ = false;           // a build succeeded
  bool preBuildFailed_ = false;  // beginErr_ is preBuild's
  // Held for every start and for a build's end; taken for good by the
  // ...ForExit methods. Held for every change of the two ids below, so that
  // a holder sees each id together with the process it names.
  std::mutex childLock_;
  std::atomic<int> currentPid_ = 0;
  int buildPid_ = 0;          // the running build, 0 when none; read only under the lock
  bool superseded_ = false;   // SupersedeBuild reached the build in progress; under the lock
  bool spawned_ = true;       // see BuildSpawned; under the lock
  platform::Error beginErr_;  // from BeginBuild to FinishBuild
  ProcessStarter::PendingBuild pending_;
  // Programs that a cycle signalled and replaced, not reaped yet; under the lock.
  std::vector<Replaced> replaced_;
  // The current program has been sent the stop signal; under the lock.
  bool stopping_ = false;
  // NoticeEnded has seen the current program's end; under the lock.
  bool currentEnded_ = false;
  // Orders the observer's calls: an end is told only after its start.
  std::mutex observerLock_;
  int announcedPid_ = 0;                // under observerLock_
  std::optional<ProgramEnd> earlyEnd_;  // an end seen before its start was told; ditto
};

// The cycle that work needs: RebuildAndRestart, RestartOnly or Reload. The
// step opening, when given, goes on into a build's start; other work ends it first.
void RunWork(Cycle& cycle, Work work, std::optional<platform::Step>* opening = nullptr);

}  // namespace frelvo::watch
