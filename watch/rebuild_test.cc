// Tests of the rebuild cycle: banner bytes, log lines, signals and reaping.
#include "watch/rebuild.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/run_test_util.h"

namespace frelvo::watch {
namespace {

using run::testing::Capture;
using run::testing::ProcState;
using run::testing::ReadFile;
using run::testing::ScopedCwd;
using run::testing::TempDir;
using run::testing::WaitFor;
using run::testing::WriteConfig;
using run::testing::WriteFile;

std::string banner(const std::string& codes, const std::string& text) {
  return "\n                       >> \x1b[" + codes + "m" + text + "\x1b[0m << \n";
}
const std::string kStart = banner("1;42", "( Start rebuilding )");
const std::string kBuilt = banner("1;45", "[ Build successfully ]");
const std::string kRunning = banner("1;46", "{ Start running }");
const std::string kNotice = "\x1b[3;32mFrelvo is running. Press Ctrl+C to stop\x1b[0m\n";
std::string stopBanner(int pid) {
  return banner("1;41", "< GracefulStop running on pid=" + std::to_string(pid) + " >");
}

// True when s begins with a log time prefix "YYYY/MM/DD HH:MM:SS ".
bool hasTimePrefix(std::string_view s) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (s.size() < kShape.size()) {
    return false;
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

// Log lines with their time prefix replaced by "TS ".
std::string maskTimes(const std::string& log) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < log.size();) {
    if (lineStart && hasTimePrefix(std::string_view(log).substr(i))) {
      out += "TS ";
      i += 20;
      if (i == log.size()) {
        break;
      }
    }
    lineStart = log[i] == '\n';
    out.push_back(log[i++]);
  }
  return out;
}

// Every signal the cycle sends goes through here first.
std::vector<std::pair<pid_t, int>> sent;
int recordingKill(pid_t pid, int sig) {
  sent.emplace_back(pid, sig);
  if (pid <= 0) {
    errno = EINVAL;
    return -1;  // never passed on: it would reach more than one process
  }
  return ::kill(pid, sig);
}
int interruptFails(pid_t pid, int sig) {
  if (sig == SIGINT) {
    sent.emplace_back(pid, sig);
    errno = EPERM;
    return -1;
  }
  return recordingKill(pid, sig);
}
int nothingSends(pid_t, int) {
  errno = ESRCH;
  return -1;
}

struct Output {
  std::string out, err;
};

// A project directory with build scripts that pass and fail, and programs:
// app.sh records an interrupt in int.PID after it has written ready.PID;
// quick.sh ends at once.
class RebuildTest : public ::testing::Test {
 protected:
  RebuildTest() : cwd_(dir_.path()) {
    WriteFile(dir_ / "ok.sh", "#!/bin/sh\necho fine\n", 0755);
    WriteFile(dir_ / "fail.sh", "#!/bin/sh\necho oops\nexit 1\n", 0755);
    WriteFile(dir_ / "app.sh",
              "#!/bin/sh\ntrap 'echo INT > int.$$; exit 0' INT\n: > ready.$$\n"
              "while :; do sleep 0.05; done\n",
              0755);
    WriteFile(dir_ / "quick.sh", "#!/bin/sh\nexit 0\n", 0755);
    sent.clear();
    // A shell starts background jobs with SIGINT ignored, and the started
    // programs would inherit that and could not trap it.
    signal(SIGINT, SIG_DFL);
  }
  ~RebuildTest() override {
    // End what the cycles left running, if it is still a child of ours.
    for (int pid : started_) {
      siginfo_t info;
      if (pid > 0 && waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  Output cycle(const std::string& buildCmd, const std::string& runCmd,
               SignalSender send = recordingKill) {
    WriteConfig(dir_.path(), buildCmd, runCmd);
    Output o;
    {
      Capture out(STDOUT_FILENO);
      Capture err(STDERR_FILENO);
      rebuildCycle(currentPid_, send);
      o.out = out.Stop();
      o.err = maskTimes(err.Stop());
    }
    started_.push_back(currentPid_);
    return o;
  }

  // Starts app.sh and waits until its trap is set.
  int startApp() {
    Output o = cycle("./ok.sh", "./app.sh");
    EXPECT_EQ(o.err, "");
    EXPECT_GT(currentPid_, 0);
    EXPECT_TRUE(WaitFor([&] { return access(readyFile(currentPid_).c_str(), F_OK) == 0; }));
    sent.clear();
    return currentPid_;
  }
  std::string readyFile(int pid) { return dir_ / ("ready." + std::to_string(pid)); }
  std::string intFile(int pid) { return dir_ / ("int." + std::to_string(pid)); }

  TempDir dir_;
  ScopedCwd cwd_;
  int currentPid_ = 0;
  std::vector<int> started_;
};

TEST_F(RebuildTest, FirstCycleStartsTheProgram) {
  Output o = cycle("./ok.sh", "./app.sh");
  EXPECT_EQ(o.out, kStart + kBuilt + kRunning + kNotice);
  EXPECT_EQ(o.err, "");
  ASSERT_GT(currentPid_, 0);
  EXPECT_TRUE(WaitFor([&] { return access(readyFile(currentPid_).c_str(), F_OK) == 0; }));
  EXPECT_TRUE(sent.empty());
}

TEST_F(RebuildTest, NextCycleInterruptsTheOldProgramAndStartsTheNew) {
  int old = startApp();
  Output o = cycle("./ok.sh", "./app.sh");
  EXPECT_EQ(o.out, kStart + stopBanner(old) + kBuilt + kRunning + kNotice);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{old, SIGINT}}));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(intFile(old)) == "INT\n"; }));
  EXPECT_GT(currentPid_, 0);
  EXPECT_NE(currentPid_, old);
}

TEST_F(RebuildTest, FailedBuildLeavesTheProgramAlone) {
  const std::string kLog =
      "TS BuildCode failed: CombinedOutput failed: exit status 1; output: oops\n\n";
  Output first = cycle("./fail.sh", "./app.sh");
  EXPECT_EQ(first.out, kStart);
  EXPECT_EQ(first.err, kLog);
  EXPECT_EQ(currentPid_, 0);

  int old = startApp();
  Output o = cycle("./fail.sh", "./app.sh");
  EXPECT_EQ(o.out, kStart);
  EXPECT_EQ(o.err, kLog);
  EXPECT_EQ(currentPid_, old);
  EXPECT_TRUE(sent.empty());
  char state = ProcState(old);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the old program ended: " << state;
}

TEST_F(RebuildTest, FailedStartLeavesMinusOneAndNoStopNextTime) {
  int old = startApp();
  Output o = cycle("./ok.sh", "./missing");
  EXPECT_EQ(o.out, kStart + stopBanner(old) + kBuilt + kRunning);
  EXPECT_EQ(o.err, "TS Run Failed:fork/exec ./missing: no such file or directory\n");
  EXPECT_EQ(currentPid_, -1);
  EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{old, SIGINT}}));

  sent.clear();
  o = cycle("./ok.sh", "./app.sh");
  EXPECT_EQ(o.out, kStart + kBuilt + kRunning + kNotice);
  EXPECT_EQ(o.err, "");
  EXPECT_GT(currentPid_, 0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(RebuildTest, KillsWhenTheInterruptCannotBeSent) {
  int old = startApp();
  Output o = cycle("./ok.sh", "./app.sh", interruptFails);
  EXPECT_EQ(o.out, kStart + stopBanner(old) + kBuilt + kRunning + kNotice);
  EXPECT_EQ(o.err, "TS Signal error: kill: operation not permitted\nTS gracefulStop doing kill\n");
  EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{old, SIGINT}, {old, SIGKILL}}));
  EXPECT_TRUE(WaitFor([&] { return ProcState(old) == 'Z' || ProcState(old) == 0; }));
  EXPECT_NE(access(intFile(old).c_str(), F_OK), 0) << "the interrupt reached the program";
}

TEST_F(RebuildTest, EndsTheToolWhenNeitherSignalCanBeSent) {
  WriteConfig(dir_.path(), "./ok.sh", "./app.sh");
  const std::string outFile = dir_ / "stdout";
  EXPECT_EXIT(
      {
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, STDOUT_FILENO);
        int pid = 4242;
        rebuildCycle(pid, nothingSends);
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]+ [0-9:]+ Signal error: kill: no such process\n"
      "[0-9/]+ [0-9:]+ gracefulStop doing kill\n$");
  EXPECT_EQ(ReadFile(outFile), kStart + stopBanner(4242));
}

TEST_F(RebuildTest, ReapsReplacedProgramsButNeverTheCurrentOne) {
  cycle("./ok.sh", "./quick.sh");
  int a = currentPid_;
  ASSERT_GT(a, 0);
  ASSERT_TRUE(WaitFor([&] { return ProcState(a) == 'Z'; }));

  // The current program stays unreaped, whatever the cycle meets.
  cycle("./fail.sh", "./quick.sh");
  EXPECT_EQ(ProcState(a), 'Z');

  // Replaced after it ended: interrupted without a log line, then reaped.
  Output o = cycle("./ok.sh", "./quick.sh");
  EXPECT_EQ(o.out, kStart + stopBanner(a) + kBuilt + kRunning + kNotice);
  EXPECT_EQ(o.err, "");
  int b = currentPid_;
  ASSERT_GT(b, 0);
  EXPECT_EQ(ProcState(a), 0);
  EXPECT_EQ(waitpid(a, nullptr, WNOHANG), -1);
  ASSERT_TRUE(WaitFor([&] { return ProcState(b) == 'Z'; }));

  // One that ends only after its cycle is reaped at the start of the next.
  int c = startApp();
  cycle("./ok.sh", "./quick.sh");  // replaces c
  ASSERT_TRUE(WaitFor([&] { return ProcState(c) == 'Z' || ProcState(c) == 0; }));
  cycle("./fail.sh", "./quick.sh");
  EXPECT_EQ(ProcState(c), 0);
  EXPECT_EQ(ProcState(currentPid_), 'Z');
}

}  // namespace
}  // namespace frelvo::watch
