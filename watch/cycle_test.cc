// Tests of the rebuild cycle: banner bytes, log lines, signals and reaping,
// driven through fake processes and, where the kernel's part matters, real ones.
#include "watch/cycle.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/banners.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/process.h"
#include "tests/support/scoped.h"
#include "tests/support/wait.h"

namespace frelvo::watch {
namespace {

using testing::Capture;
using testing::kBuiltBanner;
using testing::kRebuildingBanner;
using testing::kRunningBanner;
using testing::kRunningNotice;
using testing::MaskTimes;
using testing::ProcState;
using testing::ReadFile;
using testing::ScopedCwd;
using testing::StopBanner;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;
using Calls = std::vector<std::string>;

// Fixed command lines; each read is noted in calls, so a test sees when the
// cycle reads them.
class FakeSettings final : public config::Settings {
 public:
  explicit FakeSettings(Calls& calls) : calls_(calls) {}
  std::string GetBuildCmd() override {
    calls_.push_back("read buildCmd");
    return buildCmd;
  }
  std::string GetRunCmd() override {
    calls_.push_back("read runCmd");
    return runCmd;
  }
  std::string GetProjectDir() override { return "."; }
  std::vector<std::string> GetExcludeDirs() override { return {}; }
  std::vector<std::string> GetPreBuild() override { return preBuild; }

  std::string buildCmd = "build-line", runCmd = "run-line";
  std::vector<std::string> preBuild;

 private:
  Calls& calls_;
};

// Starts nothing: the build gives buildErr, the start returns nextPid (an
// id, or -1 with startErr). While the build "runs", buildPid is published
// as its id and duringBuild is called.
class FakeStarter final : public ProcessStarter {
 public:
  explicit FakeStarter(Calls& calls) : calls_(calls) {}
  platform::Error Build(const std::string& buildCmd, run::PublishedPid build) override {
    calls_.push_back("build " + buildCmd);
    {
      auto lock = build.Lock();
      build.Spawned(buildPid);
    }
    if (duringBuild) {
      duringBuild();
    }
    build.Withdraw();
    return buildErr ? platform::Error::New(*buildErr) : platform::Error();
  }
  platform::Error PreBuild(const std::string& line, run::PublishedPid) override {
    calls_.push_back("prebuild " + line);
    if (duringPreBuild) {
      duringPreBuild();
    }
    return line == failingPreBuild
               ? platform::Error::New("CombinedOutput failed: exit status 1; output: boom\n")
               : platform::Error();
  }
  std::pair<int, platform::Error> Start(const std::string& runCmd) override {
    calls_.push_back("start " + runCmd);
    int pid = nextPid;
    return {pid, pid < 0 ? platform::Error::New(startErr) : platform::Error()};
  }
  // Fails at the enterFailsAt-th call (1 before the build, 2 before the start).
  platform::Error EnterWorkingDirectory() override {
    return ++entered == enterFailsAt ? platform::Error::New("Getwd failed: getwd: gone")
                                     : platform::Error();
  }

  std::optional<std::string> buildErr;
  std::string failingPreBuild;
  std::function<void()> duringPreBuild;
  int entered = 0, enterFailsAt = 0;
  int buildPid = 5150;
  std::function<void()> duringBuild;
  int nextPid = 4242;
  std::string startErr = "fork/exec ./app: no such file or directory";

 private:
  Calls& calls_;
};

// Signals and reaps nothing real. A signal in refused fails with EPERM's text;
// a pid in running is not reaped yet.
class FakeSignaller final : public ProcessSignaller {
 public:
  explicit FakeSignaller(Calls& calls) : calls_(calls) {}
  platform::Error Signal(int pid, int sig) override {
    calls_.push_back("signal " + std::to_string(pid) + " " + sigabbrev_np(sig));
    if (onSignal) {
      onSignal(pid, sig);
    }
    if (pid <= 0) {
      ADD_FAILURE() << "signal to " << pid << " would reach more than one process";
    }
    for (int r : refused) {
      if (r == sig) {
        return platform::Error::New("kill: operation not permitted");
      }
    }
    return platform::Error();
  }
  bool Reap(int pid) override {
    calls_.push_back("reap " + std::to_string(pid));
    return running.count(pid) == 0;
  }
  std::optional<int> Ended(int pid) override {
    auto it = ended.find(pid);
    return it == ended.end() ? std::nullopt : std::optional<int>(it->second);
  }
  // Ends in time unless ends says otherwise, one answer per call.
  bool AwaitEnd(int pid, std::chrono::milliseconds timeout) override {
    calls_.push_back("await " + std::to_string(pid) + " " + std::to_string(timeout.count()));
    if (duringAwait) {
      duringAwait();
    }
    if (ends.empty()) {
      return true;
    }
    bool ended = ends.front();
    ends.erase(ends.begin());
    return ended;
  }
  run::HeldProcesses HoldDescendants(int pid) override {
    if (recordHolds) {
      calls_.push_back("hold tree " + std::to_string(pid));
    }
    return {};
  }
  run::HeldProcesses HoldOrphans() override {
    if (recordHolds) {
      calls_.push_back("hold orphans");
    }
    return {};
  }

  bool recordHolds = false;
  std::vector<int> refused;
  std::map<int, bool> running;
  std::map<int, int> ended;  // pid to wait status, for Ended
  std::vector<bool> ends;
  std::function<void()> duringAwait;
  std::function<void(int, int)> onSignal;

 private:
  Calls& calls_;
};

struct Output {
  std::string out, err;
};

// A cycle over fakes; every call it makes lands in calls_.
class FakeCycleTest : public ::testing::Test {
 protected:
  Output run() {
    calls_.clear();
    Output o;
    {
      Capture out(STDOUT_FILENO);
      Capture err(STDERR_FILENO);
      cycle_.RebuildAndRestart();
      o.out = out.Stop();
      o.err = MaskTimes(err.Stop());
    }
    return o;
  }

  Calls calls_;
  FakeSettings settings_{calls_};
  FakeStarter starter_{calls_};
  FakeSignaller signaller_{calls_};
  Cycle cycle_{settings_, starter_, signaller_};
};

// A removed working directory fails before the command line is read from the
// configuration file, which cannot be found without it.
TEST_F(FakeCycleTest, WorkingDirectoryIsEnteredBeforeEachCommandIsRead) {
  starter_.nextPid = 77;
  run();
  ASSERT_EQ(cycle_.currentPid(), 77);

  starter_.entered = 0;
  starter_.enterFailsAt = 1;
  Output o = run();
  EXPECT_EQ(o.out, kRebuildingBanner);
  EXPECT_EQ(o.err, "TS BuildCode failed: Getwd failed: getwd: gone\n");
  EXPECT_EQ(calls_, Calls{});
  EXPECT_EQ(cycle_.currentPid(), 77) << "the program keeps running";

  starter_.entered = 0;
  starter_.enterFailsAt = 2;
  o = run();
  EXPECT_EQ(o.out, kRebuildingBanner + StopBanner(77) + kBuiltBanner + kRunningBanner);
  EXPECT_EQ(o.err, "TS Run Failed:Getwd failed: getwd: gone\n");
  EXPECT_EQ(calls_, (Calls{"read buildCmd", "build build-line", "signal 77 INT", "reap 77"}));
  EXPECT_EQ(cycle_.currentPid(), -1);
}

TEST_F(FakeCycleTest, OneCycleForEachStateAndOutcome) {
  const std::string kBuildFailed =
      "TS BuildCode failed: CombinedOutput failed: exit status 1; output: oops\n\n";
  const std::string kRunFailed = "TS Run Failed:fork/exec ./app: no such file or directory\n";
  const std::string kSignalError =
      "TS Signal error: kill: operation not permitted\nTS gracefulStop doing kill\n";
  const Calls kBuild = {"read buildCmd", "build build-line"};
  auto calls = [&](Calls middle, bool started) {
    Calls c = kBuild;
    c.insert(c.end(), middle.begin(), middle.end());
    if (started) {
      c.insert(c.end(), {"read runCmd", "start run-line"});
    }
    return c;
  };
  struct Case {
    int before;  // currentPid when the cycle starts
    bool buildFails;
    std::vector<int> refused;  // signals that cannot be sent
    int startPid;              // what the start returns; -1 fails
    std::string out, err;
    Calls calls;  // reaps of the replaced program included
    int after;
  } cases[] = {
      {0, true, {}, 9, kRebuildingBanner, kBuildFailed, calls({}, false), 0},
      {-1, true, {}, 9, kRebuildingBanner, kBuildFailed, calls({}, false), -1},
      {77, true, {}, 9, kRebuildingBanner, kBuildFailed, calls({}, false), 77},
      {0,
       false,
       {},
       9,
       kRebuildingBanner + kBuiltBanner + kRunningBanner + kRunningNotice,
       "",
       calls({}, true),
       9},
      {-1,
       false,
       {},
       9,
       kRebuildingBanner + kBuiltBanner + kRunningBanner + kRunningNotice,
       "",
       calls({}, true),
       9},
      {0,
       false,
       {},
       -1,
       kRebuildingBanner + kBuiltBanner + kRunningBanner,
       kRunFailed,
       calls({}, true),
       -1},
      {-1,
       false,
       {},
       -1,
       kRebuildingBanner + kBuiltBanner + kRunningBanner,
       kRunFailed,
       calls({}, true),
       -1},
      {77,
       false,
       {},
       9,
       kRebuildingBanner + StopBanner(77) + kBuiltBanner + kRunningBanner + kRunningNotice,
       "",
       calls({"signal 77 INT"}, true),
       9},
      {77,
       false,
       {},
       -1,
       kRebuildingBanner + StopBanner(77) + kBuiltBanner + kRunningBanner,
       kRunFailed,
       calls({"signal 77 INT"}, true),
       -1},
      {77,
       false,
       {SIGINT},
       9,
       kRebuildingBanner + StopBanner(77) + kBuiltBanner + kRunningBanner + kRunningNotice,
       kSignalError,
       calls({"signal 77 INT", "signal 77 KILL"}, true),
       9},
      {77,
       false,
       {SIGINT},
       -1,
       kRebuildingBanner + StopBanner(77) + kBuiltBanner + kRunningBanner,
       kSignalError + kRunFailed,
       calls({"signal 77 INT", "signal 77 KILL"}, true),
       -1},
      {4242,
       false,
       {},
       9,
       kRebuildingBanner + StopBanner(4242) + kBuiltBanner + kRunningBanner + kRunningNotice,
       "",
       calls({"signal 4242 INT"}, true),
       9},
  };
  for (const auto& c : cases) {
    Calls calls;
    FakeSettings settings(calls);
    FakeStarter starter(calls);
    FakeSignaller signaller(calls);
    Cycle cycle(settings, starter, signaller);
    if (c.before != 0) {  // one earlier cycle leaves the id
      starter.nextPid = c.before;
      Capture out(STDOUT_FILENO);
      Capture err(STDERR_FILENO);
      cycle.RebuildAndRestart();
    }
    ASSERT_EQ(cycle.currentPid(), c.before);
    calls.clear();
    if (c.buildFails) {
      starter.buildErr = "CombinedOutput failed: exit status 1; output: oops\n\n";
    }
    starter.nextPid = c.startPid;
    signaller.refused = c.refused;
    Output o;
    {
      Capture out(STDOUT_FILENO);
      Capture err(STDERR_FILENO);
      cycle.RebuildAndRestart();
      o.out = out.Stop();
      o.err = MaskTimes(err.Stop());
    }
    std::string what = "before " + std::to_string(c.before) +
                       (c.buildFails ? ", build fails" : ", build succeeds") + ", " +
                       std::to_string(c.refused.size()) + " refused, start " +
                       std::to_string(c.startPid);
    EXPECT_EQ(o.out, c.out) << what;
    EXPECT_EQ(o.err, c.err) << what;
    Calls want = c.calls;
    if (c.before > 0 && !c.buildFails) {
      want.push_back("reap " + std::to_string(c.before));  // replaced, reaped at the end
    }
    EXPECT_EQ(calls, want) << what;
    EXPECT_EQ(cycle.currentPid(), c.after) << what;
  }
}

// The kill that cannot be sent either ends the tool at once: nothing more is
// printed, logged or started.
TEST_F(FakeCycleTest, EndsTheToolWhenNeitherSignalCanBeSent) {
  TempDir dir;
  const std::string outFile = dir / "stdout";
  signaller_.refused = {SIGINT, SIGKILL};  // the first cycle has nothing to signal
  EXPECT_EXIT(
      {
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, STDOUT_FILENO);
        cycle_.RebuildAndRestart();  // starts 4242
        calls_.clear();
        cycle_.RebuildAndRestart();
        fprintf(stderr, "still here after %zu calls\n", calls_.size());
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]+ [0-9:]+ Signal error: kill: operation not permitted\n"
      "[0-9/]+ [0-9:]+ gracefulStop doing kill\n$");
  EXPECT_EQ(ReadFile(outFile), kRebuildingBanner + kBuiltBanner + kRunningBanner + kRunningNotice +
                                   kRebuildingBanner + StopBanner(4242));
}

// An edit of the settings counts at the next read: the build command is read
// when the build starts, the run command only once the old program was
// signalled, right before the start.
TEST_F(FakeCycleTest, ReadsEachCommandLineRightBeforeItsStep) {
  run();
  settings_.buildCmd = "build-two";
  settings_.runCmd = "run-two";
  run();
  EXPECT_EQ(calls_, (Calls{"read buildCmd", "build build-two", "signal 4242 INT", "read runCmd",
                           "start run-two", "reap 4242"}));
}

// Replaced programs are reaped by their own ids at the end of the cycle that
// replaced them and at the start of every later one until they are gone; the
// current program never is.
TEST_F(FakeCycleTest, ReapsReplacedProgramsUntilGoneButNeverTheCurrentOne) {
  starter_.nextPid = 100;
  run();
  EXPECT_EQ(calls_, (Calls{"read buildCmd", "build build-line", "read runCmd", "start run-line"}));

  signaller_.running[100] = true;  // still shutting down after the interrupt
  starter_.nextPid = 200;
  run();
  EXPECT_EQ(calls_, (Calls{"read buildCmd", "build build-line", "signal 100 INT", "read runCmd",
                           "start run-line", "reap 100"}));

  // A failed build replaces nothing, but retries the reap.
  starter_.buildErr = "no";
  run();
  EXPECT_EQ(calls_, (Calls{"reap 100", "read buildCmd", "build build-line"}));

  signaller_.running.clear();
  starter_.buildErr.reset();
  starter_.nextPid = 300;
  run();
  EXPECT_EQ(calls_, (Calls{"reap 100", "read buildCmd", "build build-line", "signal 200 INT",
                           "read runCmd", "start run-line", "reap 200"}));

  run();  // 100 and 200 are gone: only 300, just replaced
  EXPECT_EQ(calls_, (Calls{"read buildCmd", "build build-line", "signal 300 INT", "read runCmd",
                           "start run-line", "reap 300"}));
}

// A failed start leaves -1, and -1 is never signalled.
TEST_F(FakeCycleTest, FailedStartIsNeverSignalledNextTime) {
  run();
  starter_.nextPid = -1;
  Output o = run();
  EXPECT_EQ(cycle_.currentPid(), -1);
  starter_.nextPid = 5;
  o = run();
  EXPECT_EQ(o.out, kRebuildingBanner + kBuiltBanner + kRunningBanner + kRunningNotice);
  EXPECT_EQ(calls_, (Calls{"read buildCmd", "build build-line", "read runCmd", "start run-line"}));
  EXPECT_EQ(cycle_.currentPid(), 5);
}

// The stop step with a stop signal and a timeout: what is signalled, awaited
// and reaped in which order, and the one log line of a kill. The banners
// stay as they are.
TEST(CycleStopTest, SignalWaitAndKill) {
  const std::string kBanners =
      kRebuildingBanner + StopBanner(4242) + kBuiltBanner + kRunningBanner + kRunningNotice;
  const Calls kStart = {"read runCmd", "start run-line"};
  auto join = [](std::initializer_list<Calls> parts) {
    Calls out = {"read buildCmd", "build build-line"};
    for (const Calls& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  struct Case {
    const char* what;
    StopPolicy stop;
    std::vector<bool> ends;
    std::vector<int> refused;
    Calls want;
    std::string err;
  } cases[] = {
      {"signal alone, no wait",
       {SIGTERM, std::nullopt},
       {},
       {},
       join({{"signal 4242 TERM"}, kStart, {"reap 4242"}}),
       ""},
      {"ends within the timeout",
       {SIGTERM, std::chrono::milliseconds(2000)},
       {true},
       {},
       join(
           {{"signal 4242 TERM", "await 4242 2000", "read runCmd", "reap 4242", "start run-line"}}),
       ""},
      {"default signal with a timeout",
       {SIGINT, std::chrono::milliseconds(500)},
       {true},
       {},
       join({{"signal 4242 INT", "await 4242 500", "read runCmd", "reap 4242", "start run-line"}}),
       ""},
      {"killed at the timeout",
       {SIGTERM, std::chrono::milliseconds(2000)},
       {false, true},
       {},
       join({{"signal 4242 TERM", "await 4242 2000", "signal 4242 KILL", "await 4242 3600000",
              "read runCmd", "reap 4242", "start run-line"}}),
       "TS pid 4242 did not stop within 2s: killed\n"},
      {"killed at a zero timeout",
       {SIGUSR1, std::chrono::milliseconds(0)},
       {false, false, true},
       {},
       join({{"signal 4242 USR1", "await 4242 0", "signal 4242 KILL", "await 4242 3600000",
              "await 4242 3600000", "read runCmd", "reap 4242", "start run-line"}}),
       "TS pid 4242 did not stop within 0s: killed\n"},
      {"the kill cannot be sent: started anyway, reaped later",
       {SIGTERM, std::chrono::milliseconds(1500)},
       {false},
       {SIGKILL},
       join({{"signal 4242 TERM", "await 4242 1500", "signal 4242 KILL"}, kStart, {"reap 4242"}}),
       "TS Signal error: kill: operation not permitted\n"},
      {"the stop signal cannot be sent: killed, then awaited",
       {SIGHUP, std::chrono::milliseconds(1500)},
       {true},
       {SIGHUP},
       join({{"signal 4242 HUP", "signal 4242 KILL", "await 4242 1500", "read runCmd", "reap 4242",
              "start run-line"}}),
       "TS Signal error: kill: operation not permitted\nTS gracefulStop doing kill\n"},
      // One walk of the tree, right before the signal; the orphans after it,
      // so that they include what the program started meanwhile.
      {"with the tree",
       {SIGINT, std::nullopt, true},
       {},
       {},
       join({{"hold tree 4242", "signal 4242 INT", "hold orphans"}, kStart, {"reap 4242"}}),
       ""},
      {"with the tree and a timeout",
       {SIGTERM, std::chrono::milliseconds(700), true},
       {true},
       {},
       join({{"hold tree 4242", "signal 4242 TERM", "hold orphans", "await 4242 700", "read runCmd",
              "reap 4242", "start run-line"}}),
       ""},
  };
  for (const auto& c : cases) {
    Calls calls;
    FakeSettings settings(calls);
    FakeStarter starter(calls);
    FakeSignaller signaller(calls);
    Cycle cycle(settings, starter, signaller, c.stop);
    {
      Capture out(STDOUT_FILENO);
      cycle.RebuildAndRestart();  // starts 4242
    }
    calls.clear();
    signaller.recordHolds = c.stop.tree;
    signaller.ends = c.ends;
    signaller.refused = c.refused;
    starter.nextPid = 4343;
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    cycle.RebuildAndRestart();
    EXPECT_EQ(out.Stop(), kBanners) << c.what;
    EXPECT_EQ(MaskTimes(err.Stop()), c.err) << c.what;
    EXPECT_EQ(calls, c.want) << c.what;
    EXPECT_EQ(cycle.currentPid(), 4343) << c.what;
  }
}

// A cycle over fakes that is held for good once a ...ForExit method ran, so
// it is never destroyed: a thread of its own may wait on it for ever.
struct HeldRig {
  explicit HeldRig(StopPolicy stop = {}) : cycle(settings, starter, signaller, stop) {}
  Calls calls;
  FakeSettings settings{calls};
  FakeStarter starter{calls};
  FakeSignaller signaller{calls};
  Cycle cycle;
};
HeldRig* newHeldRig(StopPolicy stop = {}) {
  static auto* rigs = new std::vector<HeldRig*>;  // reachable: no leak reported
  rigs->push_back(new HeldRig(stop));
  return rigs->back();
}

// SIGTERM to the tool while the cycle awaits the old program's end: the
// wait holds no lock, so the SIGTERM goes through at once and reaches the
// program awaited; no new program is started after it.
TEST(CycleExitTest, SigtermDuringTheStopWaitReachesTheAwaitedProgram) {
  HeldRig& rig = *newHeldRig({SIGTERM, std::chrono::milliseconds(2000)});
  {
    Capture out(STDOUT_FILENO);
    rig.cycle.RebuildAndRestart();
  }
  ASSERT_EQ(rig.cycle.currentPid(), 4242);
  Capture out(STDOUT_FILENO);
  Capture err(STDERR_FILENO);
  std::promise<Calls> ended;
  bool terminated = false;  // the exit's own wait comes here too
  rig.signaller.duringAwait = [&] {
    if (std::exchange(terminated, true)) {
      return;
    }
    rig.calls.clear();
    std::thread([&rig] { rig.cycle.TerminateForExit(); }).join();
    ended.set_value(rig.calls);
  };
  rig.starter.nextPid = 4343;
  std::thread([&rig] { rig.cycle.RebuildAndRestart(); }).detach();
  // The exit waits out the same stop timeout (less what has passed) for the program.
  Calls calls = ended.get_future().get();
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "signal 4242 TERM");
  EXPECT_TRUE(calls[1].starts_with("await 4242 ")) << calls[1];
  // The cycle's thread then waits for good at the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(out.Stop(), kRebuildingBanner + StopBanner(4242) + kBuiltBanner + kRunningBanner);
  EXPECT_EQ(err.Stop(), "");
  EXPECT_EQ(rig.cycle.currentPid(), 4242);
}

// Ending the tool: what is signalled in each state of the cycle, and that
// nothing is written. A call during a build comes from a thread of its own,
// as in the tool; the cycle's thread then waits for good at the build's end.
TEST(CycleExitTest, SignalsOnlyTheCurrentProgramAndTheRunningBuild) {
  struct Case {
    const char* what;
    int before;        // currentPid; 0 runs no cycle first
    bool duringBuild;  // called while a cycle's build runs
    bool interrupt;    // InterruptForExit, else TerminateForExit
    std::vector<int> refused;
    Calls want;
  } cases[] = {
      {"SIGTERM, program running", 4242, false, false, {}, {"signal 4242 TERM"}},
      {"SIGTERM, nothing started", 0, false, false, {}, {}},
      {"SIGTERM, last start failed", -1, false, false, {}, {}},
      {"SIGTERM during the first build", 0, true, false, {}, {"signal 5150 TERM"}},
      {"SIGTERM during a later build",
       4242,
       true,
       false,
       {},
       {"signal 4242 TERM", "signal 5150 TERM"}},
      {"SIGTERM refused", 4242, false, false, {SIGTERM}, {"signal 4242 TERM"}},
      {"fatal, program running", 4242, false, true, {}, {"signal 4242 INT"}},
      {"fatal, interrupt refused",
       4242,
       false,
       true,
       {SIGINT},
       {"signal 4242 INT", "signal 4242 KILL"}},
      {"fatal, nothing started", 0, false, true, {}, {}},
      {"fatal, last start failed", -1, false, true, {}, {}},
      {"fatal during a build", 4242, true, true, {}, {"signal 4242 INT", "signal 5150 TERM"}},
  };
  for (const auto& c : cases) {
    HeldRig& rig = *newHeldRig();
    if (c.before != 0) {
      Capture out(STDOUT_FILENO);
      Capture err(STDERR_FILENO);
      rig.starter.nextPid = c.before;
      rig.cycle.RebuildAndRestart();
    }
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    std::string want;
    rig.signaller.refused = c.refused;
    auto end = [&rig, interrupt = c.interrupt] {
      interrupt ? rig.cycle.InterruptForExit() : rig.cycle.TerminateForExit();
    };
    if (c.duringBuild) {
      std::promise<Calls> ended;
      rig.starter.duringBuild = [&] {
        rig.calls.clear();
        std::thread(end).join();
        ended.set_value(rig.calls);
      };
      std::thread([&rig] { rig.cycle.RebuildAndRestart(); }).detach();
      EXPECT_EQ(ended.get_future().get(), c.want) << c.what;
      want += kRebuildingBanner;
    } else {
      rig.calls.clear();
      end();
      EXPECT_EQ(rig.calls, c.want) << c.what;
    }
    // Nothing reported after the build: the cycle's thread waits for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.duringBuild ? 50 : 0));
    EXPECT_EQ(out.Stop(), want) << c.what;
    EXPECT_EQ(err.Stop(), "") << c.what;
  }
}

// The kill(2) and waitpid(2) behind the cycle, with real programs in a
// project directory: app.sh records an interrupt in int.PID after it has
// written ready.PID; quick.sh ends at once.
class RealCycleTest : public ::testing::Test {
 protected:
  RealCycleTest() : cwd_(dir_.path()) {
    WriteFile(dir_ / "ok.sh", "#!/bin/sh\necho fine\n", 0755);
    WriteFile(dir_ / "app.sh",
              "#!/bin/sh\ntrap 'echo INT > int.$$; exit 0' INT\n: > ready.$$\n"
              "while :; do sleep 0.05; done\n",
              0755);
    WriteFile(dir_ / "quick.sh", "#!/bin/sh\nexit 0\n", 0755);
    settings_.buildCmd = "./ok.sh";
  }
  ~RealCycleTest() override {
    // End what the cycles left running, if it is still a child of ours.
    for (int pid : started_) {
      siginfo_t info;
      if (pid > 0 && waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  Output run(const std::string& runCmd) {
    settings_.runCmd = runCmd;
    Output o;
    {
      Capture out(STDOUT_FILENO);
      Capture err(STDERR_FILENO);
      cycle_.RebuildAndRestart();
      o.out = out.Stop();
      o.err = MaskTimes(err.Stop());
    }
    started_.push_back(cycle_.currentPid());
    return o;
  }

  // Starts app.sh and waits until its trap is set.
  int startApp() {
    Output o = run("./app.sh");
    EXPECT_EQ(o.err, "");
    int pid = cycle_.currentPid();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitFor([&] { return access(readyFile(pid).c_str(), F_OK) == 0; }));
    return pid;
  }
  std::string readyFile(int pid) { return dir_ / ("ready." + std::to_string(pid)); }
  std::string intFile(int pid) { return dir_ / ("int." + std::to_string(pid)); }

  TempDir dir_;
  ScopedCwd cwd_;
  Calls calls_;
  FakeSettings settings_{calls_};
  RealProcessStarter starter_;
  RealProcessSignaller real_;
  Cycle cycle_{settings_, starter_, real_};
  std::vector<int> started_;
};

TEST_F(RealCycleTest, NextCycleInterruptsTheOldProgramAndStartsTheNew) {
  int old = startApp();
  Output o = run("./app.sh");
  EXPECT_EQ(o.out,
            kRebuildingBanner + StopBanner(old) + kBuiltBanner + kRunningBanner + kRunningNotice);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(intFile(old)) == "INT\n"; }));
  EXPECT_GT(cycle_.currentPid(), 0);
  EXPECT_NE(cycle_.currentPid(), old);
}

// A tool started with SIGINT ignored (a background job of a script) still
// stops the programs it replaces: they get SIGINT at its default action.
TEST_F(RealCycleTest, InterruptReachesTheProgramWhenTheToolIgnoresIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_IGN);
        int old = startApp();
        run("./quick.sh");
        bool interrupted = WaitFor([&] { return ReadFile(intFile(old)) == "INT\n"; });
        kill(old, SIGKILL);
        _exit(interrupted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RealCycleTest, KillsWhenTheInterruptCannotBeSent) {
  // Refuses the interrupt, passes the kill on to the kernel.
  class InterruptRefused final : public ProcessSignaller {
   public:
    platform::Error Signal(int pid, int sig) override {
      return sig == SIGINT ? platform::Error::New("kill: operation not permitted")
                           : RealProcessSignaller().Signal(pid, sig);
    }
    bool Reap(int pid) override { return RealProcessSignaller().Reap(pid); }
  } refusing;
  Cycle cycle(settings_, starter_, refusing);
  settings_.runCmd = "./app.sh";
  {
    Capture out(STDOUT_FILENO);
    cycle.RebuildAndRestart();
  }
  int old = cycle.currentPid();
  started_.push_back(old);
  ASSERT_GT(old, 0);
  ASSERT_TRUE(WaitFor([&] { return access(readyFile(old).c_str(), F_OK) == 0; }));
  std::string err;
  {
    Capture out(STDOUT_FILENO);
    Capture errCapture(STDERR_FILENO);
    cycle.RebuildAndRestart();
    err = MaskTimes(errCapture.Stop());
  }
  started_.push_back(cycle.currentPid());
  EXPECT_EQ(err, "TS Signal error: kill: operation not permitted\nTS gracefulStop doing kill\n");
  EXPECT_TRUE(WaitFor([&] { return ProcState(old) == 'Z' || ProcState(old) == 0; }));
  EXPECT_NE(access(intFile(old).c_str(), F_OK), 0) << "the interrupt reached the program";
}

// With a stop timeout, against real programs: one that ends a while after
// the stop signal is awaited and reaped before the new one starts; one that
// ignores it is killed at the timeout, with the log line.
TEST_F(RealCycleTest, StopTimeoutAwaitsTheEndOrKills) {
  WriteFile(dir_ / "slow.sh",
            "#!/bin/sh\ntrap 'sleep 0.2; echo TERM > term.$$; exit 0' TERM\n: > ready.$$\n"
            "while :; do sleep 0.05; done\n",
            0755);
  WriteFile(dir_ / "deaf.sh",
            "#!/bin/sh\ntrap '' INT TERM\n: > ready.$$\nwhile :; do sleep 0.05; done\n", 0755);
  Cycle cycle(settings_, starter_, real_, {SIGTERM, std::chrono::milliseconds(1000)});
  auto cycleWith = [&](const std::string& runCmd) {
    settings_.runCmd = runCmd;
    Output o;
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    cycle.RebuildAndRestart();
    o.out = out.Stop();
    o.err = MaskTimes(err.Stop());
    started_.push_back(cycle.currentPid());
    return o;
  };
  for (const char* app : {"./slow.sh", "./deaf.sh"}) {
    cycleWith(app);
    int old = cycle.currentPid();
    ASSERT_GT(old, 0);
    ASSERT_TRUE(WaitFor([&] { return access(readyFile(old).c_str(), F_OK) == 0; }));
    auto begin = std::chrono::steady_clock::now();
    Output o = cycleWith("./quick.sh");
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(o.out,
              kRebuildingBanner + StopBanner(old) + kBuiltBanner + kRunningBanner + kRunningNotice);
    EXPECT_EQ(ProcState(old), 0) << app << ": not reaped before the start";
    if (std::string(app) == "./slow.sh") {
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(ReadFile(dir_ / ("term." + std::to_string(old))), "TERM\n");
    } else {
      EXPECT_EQ(o.err, "TS pid " + std::to_string(old) + " did not stop within 1s: killed\n");
      EXPECT_GE(took, std::chrono::milliseconds(1000));
    }
  }
  // One that ended already is not awaited at all.
  int quick = cycle.currentPid();
  ASSERT_TRUE(WaitFor([&] { return ProcState(quick) == 'Z'; }));
  Output o = cycleWith("./quick.sh");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(ProcState(quick), 0);
}

TEST_F(RealCycleTest, ReapsReplacedProgramsButNeverTheCurrentOne) {
  run("./quick.sh");
  int a = cycle_.currentPid();
  ASSERT_GT(a, 0);
  ASSERT_TRUE(WaitFor([&] { return ProcState(a) == 'Z'; }));

  // The current program stays unreaped, whatever the cycle meets.
  settings_.buildCmd = "./missing";
  run("./quick.sh");
  EXPECT_EQ(ProcState(a), 'Z');
  settings_.buildCmd = "./ok.sh";

  // Replaced after it ended: interrupted without a log line, then reaped.
  Output o = run("./quick.sh");
  EXPECT_EQ(o.out,
            kRebuildingBanner + StopBanner(a) + kBuiltBanner + kRunningBanner + kRunningNotice);
  EXPECT_EQ(o.err, "");
  int b = cycle_.currentPid();
  ASSERT_GT(b, 0);
  EXPECT_EQ(ProcState(a), 0);
  EXPECT_EQ(waitpid(a, nullptr, WNOHANG), -1);
  ASSERT_TRUE(WaitFor([&] { return ProcState(b) == 'Z'; }));

  // One that ends only after its cycle is reaped at the start of the next.
  int c = startApp();
  run("./quick.sh");  // replaces c
  ASSERT_TRUE(WaitFor([&] { return ProcState(c) == 'Z' || ProcState(c) == 0; }));
  settings_.buildCmd = "./missing";
  run("./quick.sh");
  EXPECT_EQ(ProcState(c), 0);
  EXPECT_EQ(ProcState(cycle_.currentPid()), 'Z');
}

// Ended reads a real end without reaping it: the id stays the program's.
TEST_F(RealCycleTest, EndedGivesTheWaitStatusAndLeavesTheProgramUnreaped) {
  WriteFile(dir_ / "three.sh", "#!/bin/sh\nexit 3\n", 0755);
  WriteFile(dir_ / "killed.sh", "#!/bin/sh\nkill -KILL $$\n", 0755);
  struct Case {
    const char* runCmd;
    std::string want;
  } cases[] = {{"./three.sh", "exit status 3"}, {"./killed.sh", "signal: killed"}};
  for (const auto& c : cases) {
    run(c.runCmd);
    int pid = cycle_.currentPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return ProcState(pid) == 'Z'; })) << c.runCmd;
    std::optional<int> status = real_.Ended(pid);
    ASSERT_TRUE(status.has_value()) << c.runCmd;
    EXPECT_EQ(platform::WaitStatusText(*status), c.want);
    EXPECT_EQ(ProcState(pid), 'Z') << c.runCmd << " was reaped";
  }
  int app = startApp();
  EXPECT_FALSE(real_.Ended(app).has_value()) << "a running program has ended";
}

// Notes what the cycle tells it, in the calls the cycle makes.
class RecordingObserver final : public CycleObserver {
 public:
  explicit RecordingObserver(Calls& calls) : calls_(calls) {}
  void OnBuildFailed(const std::string& output) override {
    calls_.push_back("observe build failed: " + output);
  }
  void OnProgramStarted() override { calls_.push_back("observe started"); }
  void OnReload(bool stylesOnly) override {
    calls_.push_back(stylesOnly ? "observe styles" : "observe reload");
  }
  void OnProgramEnded(const ProgramEnd& end) override {
    calls_.push_back("observe ended " + std::to_string(end.pid) + " " +
                     platform::WaitStatusText(end.status) + (end.stopped ? " stopped" : ""));
  }

 private:
  Calls& calls_;
};

TEST_F(FakeCycleTest, ObserverHearsFailedBuildsAndStartedProgramsOnly) {
  RecordingObserver observer(calls_);
  cycle_.SetObserver(&observer);
  struct Case {
    std::optional<std::string> buildErr;
    int startPid;
    Calls want;
  } cases[] = {
      {"CombinedOutput failed: exit status 1; output: ./main.go:3:1: bad\n",
       9,
       {"read buildCmd", "build build-line",
        "observe build failed: CombinedOutput failed: exit status 1; output: ./main.go:3:1: bad\n"}},
      {std::nullopt, -1, {"read buildCmd", "build build-line", "read runCmd", "start run-line"}},
      {std::nullopt,
       9,
       {"read buildCmd", "build build-line", "read runCmd", "start run-line", "observe started"}},
  };
  for (const auto& c : cases) {
    starter_.buildErr = c.buildErr;
    starter_.nextPid = c.startPid;
    run();
    Calls observed;
    for (const auto& call : calls_) {
      if (call.rfind("signal ", 0) != 0 && call.rfind("reap ", 0) != 0) {
        observed.push_back(call);
      }
    }
    EXPECT_EQ(observed, c.want) << c.startPid;
  }
}

const std::string kRestartingBanner =
    "\n                       >> \x1b[1;42m( Start restarting )\x1b[0m << \n";

// The preBuild lines run in order before the build; the first that fails
// ends the cycle as a failed build does, with a line of its own that the
// observer hears too, and the old program keeps running.
TEST_F(FakeCycleTest, PreBuildLinesRunBeforeTheBuildAndAFailureEndsTheCycle) {
  RecordingObserver observer(calls_);
  cycle_.SetObserver(&observer);
  OwnWrites own;
  cycle_.SetOwnWrites(&own);
  settings_.preBuild = {"gen one", "gen two", "gen three"};
  Output o = run();
  EXPECT_EQ(calls_,
            (Calls{"prebuild gen one", "prebuild gen two", "prebuild gen three", "read buildCmd",
                   "build build-line", "read runCmd", "start run-line", "observe started"}));
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(own.Muted()) << "no source yet: nothing to wait for";

  starter_.failingPreBuild = "gen two";
  o = run();
  const std::string kFailed =
      "preBuild \"gen two\" failed: CombinedOutput failed: exit status 1; output: boom\n";
  EXPECT_EQ(o.out, kRebuildingBanner);
  EXPECT_EQ(o.err, "TS " + kFailed);
  EXPECT_EQ(calls_,
            (Calls{"prebuild gen one", "prebuild gen two", "observe build failed: " + kFailed}));
  EXPECT_EQ(cycle_.currentPid(), 4242);

  // Made stale while its generators run: the rest of them and the build are left out.
  starter_.failingPreBuild.clear();
  starter_.duringPreBuild = [this] { cycle_.SupersedeBuild(); };
  calls_.clear();
  cycle_.PrepareBuild();
  Capture out(STDOUT_FILENO);
  Capture err(STDERR_FILENO);
  EXPECT_EQ(cycle_.Build(), Cycle::Built::kSuperseded);
  out.Stop();
  EXPECT_EQ(MaskTimes(err.Stop()), std::string("TS ") + kSupersededLine + "\n");
  EXPECT_EQ(calls_, Calls{"prebuild gen one"});
}

// A restart-only cycle stops and starts the program without a build and
// without the build's banner; before any build succeeded it is a whole cycle.
// A reload-only cycle touches no process.
TEST_F(FakeCycleTest, RestartOnlyAndReloadCyclesHaveLinesOfTheirOwn) {
  RecordingObserver observer(calls_);
  cycle_.SetObserver(&observer);
  auto capture = [this](const std::function<void()>& f) {
    calls_.clear();
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    f();
    return Output{out.Stop(), MaskTimes(err.Stop())};
  };
  starter_.buildErr = "CombinedOutput failed: exit status 1; output: \n";
  Output o = capture([this] { cycle_.RestartOnly(); });
  EXPECT_EQ(o.out, kRebuildingBanner) << "nothing of this run to restart yet: a build";

  starter_.buildErr.reset();
  starter_.nextPid = 77;
  run();
  starter_.nextPid = 78;
  o = capture([this] { cycle_.RestartOnly(); });
  EXPECT_EQ(o.out, kRestartingBanner + StopBanner(77) + kRunningBanner + kRunningNotice);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(calls_, (Calls{"signal 77 INT", "read runCmd", "start run-line", "observe started",
                           "reap 77"}));
  EXPECT_EQ(cycle_.currentPid(), 78);

  for (bool styles : {false, true}) {
    o = capture([&] { cycle_.Reload(styles); });
    EXPECT_EQ(o.out, std::string("\n                       >> \x1b[1;42m") +
                         (styles ? "( Reloading styles )" : "( Reloading pages )") +
                         "\x1b[0m << \n");
    EXPECT_EQ(calls_, (Calls{styles ? "observe styles" : "observe reload"}));
    EXPECT_EQ(cycle_.currentPid(), 78);
  }
}

// A replaced program is reaped the moment its end is noticed, not at the next
// cycle; the current one never is.
TEST_F(FakeCycleTest, NoticedEndReapsAReplacedProgramAtOnce) {
  starter_.nextPid = 100;
  run();
  signaller_.running[100] = true;  // still shutting down after the interrupt
  starter_.nextPid = 200;
  run();
  ASSERT_EQ(calls_.back(), "reap 100");

  calls_.clear();
  cycle_.NoticeEnded();  // 100 still runs
  EXPECT_EQ(calls_, Calls{"reap 100"});
  signaller_.running.clear();
  signaller_.ended[200] = 0;
  calls_.clear();
  cycle_.NoticeEnded();
  cycle_.NoticeEnded();
  EXPECT_EQ(calls_, Calls{"reap 100"}) << "the current program 200 was reaped";
  run();
  EXPECT_EQ(calls_, (Calls{"read buildCmd", "build build-line", "signal 200 INT", "read runCmd",
                           "start run-line", "reap 200"}));
}

// What the observer hears of the current program's end: once, after its
// start, marked stopped when the tool had signalled it; nothing of a program
// that ends only after its successor started, or of a failed start.
TEST_F(FakeCycleTest, ObserverHearsTheCurrentProgramsEndOnce) {
  RecordingObserver observer(calls_);
  cycle_.SetObserver(&observer);
  auto observed = [this] {
    Calls out;
    for (const auto& call : calls_) {
      if (call.rfind("observe ", 0) == 0) {
        out.push_back(call);
      }
    }
    return out;
  };
  starter_.nextPid = 10;
  run();
  signaller_.ended[10] = 3 << 8;
  calls_.clear();
  cycle_.NoticeEnded();
  cycle_.NoticeEnded();
  EXPECT_EQ(observed(), Calls{"observe ended 10 exit status 3"});

  // Ends at the stop signal, before the next one starts.
  starter_.nextPid = 11;
  run();
  signaller_.onSignal = [this](int pid, int sig) {
    signaller_.ended[pid] = sig;
    cycle_.NoticeEnded();
  };
  starter_.nextPid = 12;
  run();
  EXPECT_EQ(observed(), (Calls{"observe ended 11 signal: interrupt stopped", "observe started"}));
  signaller_.onSignal = nullptr;

  // Ends after its successor started: no longer current.
  starter_.nextPid = 13;
  run();
  signaller_.ended[12] = 0;
  calls_.clear();
  cycle_.NoticeEnded();
  EXPECT_EQ(observed(), Calls{});

  starter_.nextPid = -1;
  run();
  calls_.clear();
  cycle_.NoticeEnded();
  EXPECT_EQ(observed(), Calls{});
}

// Ends noticed on another thread while cycles run: each end is told after
// its program's start and at most once, so a follower never hears of a dead
// program that it then takes for the running one.
TEST(CycleObserverTest, EndsNoticedConcurrentlyFollowTheirStarts) {
  class Quick final : public ProcessStarter, public ProcessSignaller {
   public:
    platform::Error Build(const std::string&, run::PublishedPid) override { return {}; }
    std::pair<int, platform::Error> Start(const std::string&) override { return {++next, {}}; }
    platform::Error Signal(int, int) override { return {}; }
    bool Reap(int) override { return true; }
    // Every program ends at once.
    std::optional<int> Ended(int) override { return 0; }
    int next = 0;  // under the cycle's lock
  } quick;
  class Order final : public CycleObserver {
   public:
    void OnBuildFailed(const std::string&) override {}
    void OnProgramStarted() override { events.push_back(++started); }
    void OnProgramEnded(const ProgramEnd& end) override {
      events.push_back(-end.pid);
      ++ends;
    }
    std::atomic<int> ends = 0;
    int started = 0;
    std::vector<int> events;  // +n started n, -n ended n
  } order;
  Calls calls;
  FakeSettings settings(calls);
  Cycle cycle(settings, quick, quick);
  cycle.SetObserver(&order);
  std::atomic<bool> done = false;
  std::thread noticer([&] {
    while (!done) {
      cycle.NoticeEnded();
    }
  });
  // At least 300 cycles, and on until the noticer has been scheduled a few times.
  int cycles = 0;
  {
    Capture out(STDOUT_FILENO);
    for (; cycles < 300 || (order.ends < 10 && cycles < 1000000); ++cycles) {
      cycle.RebuildAndRestart();
    }
  }
  done = true;
  noticer.join();
  std::map<int, int> startedAt, endedAt;
  for (size_t i = 0; i < order.events.size(); ++i) {
    int e = order.events[i];
    EXPECT_TRUE((e > 0 ? startedAt : endedAt).emplace(std::abs(e), i).second) << "twice: " << e;
  }
  EXPECT_EQ(startedAt.size(), static_cast<size_t>(cycles));
  EXPECT_GE(endedAt.size(), 10u);
  for (auto [pid, at] : endedAt) {
    ASSERT_TRUE(startedAt.count(pid)) << pid;
    EXPECT_GT(at, startedAt[pid]) << "program " << pid << " ended before it started";
    if (startedAt.count(pid + 1)) {
      EXPECT_LT(at, startedAt[pid + 1]) << "program " << pid << " told after its successor";
    }
  }
}

}  // namespace
}  // namespace frelvo::watch
