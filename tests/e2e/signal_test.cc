// Signals with the built binary: what reaches the programs and builds frelvo
// started, and that none is left behind however frelvo ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

extern char** environ;

namespace frelvo::e2e {
namespace {

using namespace std::chrono_literals;

// The lines of a file.
std::vector<std::string> Lines(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// A signal mask of a process's status ("SigIgn", "SigCgt", ...).
unsigned long long SignalMask(pid_t pid, const std::string& name) {
  const std::string mask = ProcStatusField(pid, name);
  return mask.empty() ? 0 : std::stoull(mask, nullptr, 16);
}
constexpr unsigned long long Bit(int sig) {
  return 1ULL << (sig - 1);
}

// Processes that run (zombies not counted) with needle in their command line.
int Running(const std::string& needle) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (std::isdigit(static_cast<unsigned char>(name[0])) &&
        ReadFile(entry.path().string() + "/cmdline").find(needle) != std::string::npos &&
        Alive(std::stoi(name))) {
      ++n;
    }
  }
  return n;
}

const std::string kSigrecord = SIGRECORD;

// A project whose program is sigrecord, noting its pid in started and its
// signals in signals (both in a control directory). The build is a shell
// script that passes at once unless the file block exists; then it notes its
// pid in builds and each INT, TERM or HUP in buildsignals, and runs until a
// signal ends it.
class SignalTest : public ::testing::Test {
 protected:
  SignalTest() {
    ctl_.Write("build.sh",
               "#!/bin/sh\n[ -e " + Ctl("block") +
                   " ] || exit 0\nfor s in INT TERM HUP; do trap "
                   "\"echo \\$\\$ $s >> " +
                   Ctl("buildsignals") + "; stop=1\" $s; done\necho $$ >> " + Ctl("builds") +
                   "\nwhile :; do sleep 0.05; if [ -n \"$stop\" ]; then exit 1; fi; done\n",
               0755);
    Configure(kRecorder());
  }
  std::string kRecorder() const { return kSigrecord + " " + Ctl("started") + " " + Ctl("signals"); }
  std::string P(const std::string& rel) const { return project_.path() + "/" + rel; }
  std::string Ctl(const std::string& rel) const { return ctl_.path() + "/" + rel; }

  void Configure(const std::string& runCmd, const std::string& projectDir = "") const {
    project_.Write(".frelvo.toml", "buildcmd = \"" + Ctl("build.sh") + "\"\nruncmd = \"" + runCmd +
                                       "\"\nprojectdir = \"" +
                                       (projectDir.empty() ? project_.path() : projectDir) +
                                       "\"\n");
  }

  // frelvo run, directly or as the command that ends the shell line prefix
  // (e.g. "trap '' INT; exec").
  std::unique_ptr<Background> Start(const std::string& prefix = "") {
    if (prefix.empty()) {
      return std::make_unique<Background>(std::vector<std::string>{"run"}, project_.path());
    }
    const std::string real = FrelvoBin();
    ctl_.Write("wrapper", "#!/bin/sh\n" + prefix + " " + real + " \"$@\"\n", 0755);
    setenv("FRELVO_BIN", Ctl("wrapper").c_str(), 1);
    auto b = std::make_unique<Background>(std::vector<std::string>{"run"}, project_.path());
    setenv("FRELVO_BIN", real.c_str(), 1);
    return b;
  }

  // Writes into the project until a line appears in the control file name
  // (the watches may not be in place at the first write).
  void WriteUntil(const Background& b, const std::string& name, size_t lines) {
    ASSERT_TRUE(WaitFor(
        [&] {
          int fd = open(P("main.go").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
          EXPECT_EQ(write(fd, "x", 1), 1);
          close(fd);
          return WaitFor([&] { return Lines(Ctl(name)).size() >= lines; }, 300ms);
        },
        20s))
        << b.Err();
  }

  // The signals noted by pid in the control file name, in order.
  std::vector<std::string> SignalsOf(const std::string& pid, const std::string& name = "signals") {
    std::vector<std::string> out;
    for (const std::string& line : Lines(Ctl(name))) {
      if (line.rfind(pid + " ", 0) == 0) {
        out.push_back(line.substr(pid.size() + 1));
      }
    }
    return out;
  }

  // The ids noted by program g (0 the first) in each of the control files
  // kinds, one line per program; fewer while some are still to be noted.
  std::vector<int> Generation(const std::vector<std::string>& kinds, size_t g) {
    std::vector<int> pids;
    for (const std::string& k : kinds) {
      const std::vector<std::string> lines = Lines(Ctl(k));
      if (lines.size() > g) {
        pids.push_back(std::stoi(lines[g]));
      }
    }
    return pids;
  }

  // After a restart: every replaced program's processes are gone while the
  // current program's (all noted) still run. A write that came late may
  // have made one more restart, so the newest program is looked for again
  // until it stays the newest.
  bool Settled(const std::vector<std::string>& kinds) {
    return WaitFor(
        [&] {
          const size_t n = Lines(Ctl(kinds[0])).size();
          if (n < 2) {
            return false;
          }
          for (size_t g = 0; g + 1 < n; ++g) {
            for (int pid : Generation(kinds, g)) {
              if (Alive(pid)) {
                return false;
              }
            }
          }
          const std::vector<int> current = Generation(kinds, n - 1);
          return current.size() == kinds.size() &&
                 std::all_of(current.begin(), current.end(), [](int p) { return Alive(p); }) &&
                 Lines(Ctl(kinds[0])).size() == n;
        },
        20s);
  }

  // Every id noted in the control files kinds.
  std::vector<int> AllNoted(const std::vector<std::string>& kinds) {
    std::vector<int> pids;
    for (const std::string& k : kinds) {
      for (const std::string& line : Lines(Ctl(k))) {
        pids.push_back(std::stoi(line));
      }
    }
    return pids;
  }

  TempDir project_, ctl_;
};

// Started as a background job of a script, frelvo has SIGINT ignored; the
// programs it replaces must still get the interrupt (and the script's trap
// in them must work, which a shell refuses for a signal ignored at entry).
TEST_F(SignalTest, ReplacedProgramIsInterruptedWhenFrelvoIgnoresSigint) {
  auto b = Start("trap '' INT; exec");
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText)) << b->Err();
  ASSERT_NE(SignalMask(b->pid(), "SigIgn") & Bit(SIGINT), 0u) << "frelvo does not ignore SIGINT";
  ASSERT_TRUE(WaitFor([&] { return Lines(Ctl("started")).size() == 1; }, 20s));
  WriteUntil(*b, "started", 2);
  const std::string first = Lines(Ctl("started"))[0];
  EXPECT_TRUE(WaitFor([&] { return !SignalsOf(first).empty(); }, 5s))
      << "the replaced program " << first << " was not interrupted";
  EXPECT_EQ(SignalsOf(first), std::vector<std::string>{"INT pid " + std::to_string(b->pid())});
}

// SIGINT, SIGHUP or SIGQUIT sent to frelvo alone (not by its terminal, which
// signals the whole group) stop the program as SIGTERM does; frelvo then
// ends by that signal.
TEST_F(SignalTest, EndingSignalsToFrelvoAloneStopTheProgram) {
  for (int sig : {SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    std::remove(Ctl("started").c_str());
    auto b = Start();
    ASSERT_TRUE(b->WaitOut(kRunningNoticeText)) << b->Err();
    ASSERT_TRUE(WaitFor([&] { return Lines(Ctl("started")).size() == 1; }, 20s));
    const std::string program = Lines(Ctl("started"))[0];
    ASSERT_EQ(kill(b->pid(), sig), 0);
    EXPECT_EQ(b->Wait(), 128 + sig);
    EXPECT_TRUE(WaitFor([&] { return !Alive(std::stoi(program)); }, 2s)) << "the program runs on";
    EXPECT_EQ(SignalsOf(program), std::vector<std::string>{"TERM pid " + std::to_string(b->pid())});
  }
}

// The stop signal reaches every process the program started, at a restart
// and when frelvo ends: a script that runs its server without exec, and a
// helper in the background. With stopTimeout a program that ignores the
// signal is killed at the end too, with all it started.
TEST_F(SignalTest, NothingTheProgramStartedIsLeftBehind) {
  ctl_.Write("tree.sh",
             "#!/bin/sh\n" + std::string("/bin/sleep 1777101 &\necho $! >> ") + Ctl("children") +
                 "\necho $$ >> " + Ctl("started") + "\n[ -e " + Ctl("deaf") +
                 " ] && trap '' TERM\n/bin/sleep 1777102\n",
             0755);
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "ignoring SIGTERM, with stopTimeout" : "ending at SIGTERM");
    if (deaf) {
      ctl_.Write("deaf", "");
    }
    std::remove(Ctl("started").c_str());
    Configure("/bin/sh " + Ctl("tree.sh"));
    project_.Write(".frelvo.toml", ReadFile(P(".frelvo.toml")) + "stopsignal = \"SIGTERM\"\n" +
                                       (deaf ? "stoptimeout = \"300ms\"\n" : ""));
    auto b = Start();
    ASSERT_TRUE(b->WaitOut(kRunningNoticeText)) << b->Err();
    WriteUntil(*b, "started", 2);
    // The first program's helper and server are gone with it after the restart.
    EXPECT_TRUE(WaitFor([&] { return Running("1777101") == 1 && Running("1777102") == 1; }, 5s))
        << Running("1777101") << " helpers, " << Running("1777102") << " servers";
    kill(b->pid(), SIGTERM);
    EXPECT_EQ(b->Wait(), 128 + SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return Running("177710") == 0; }, 5s))
        << Running("177710") << " left behind";
    EXPECT_TRUE(WaitFor([&] { return Running(Ctl("tree.sh")) == 0; }, 5s));
  }
}

// frelvo on a new terminal of its own, as the leader of its session (a
// shell's job): Ctrl+C there comes from the kernel, to the whole group.
class OnTerminal {
 public:
  OnTerminal(const std::string& dir) {
    std::string bin = FrelvoBin(), run = "run";
    char* argv[] = {bin.data(), run.data(), nullptr};
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      signal(SIGINT, SIG_DFL);
      if (chdir(dir.c_str()) == 0 && setenv("PWD", dir.c_str(), 1) == 0) {
        execv(bin.c_str(), argv);
      }
      _exit(127);
    }
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~OnTerminal() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  pid_t pid() const { return pid_; }
  void CtrlC() const { EXPECT_EQ(write(master_, "\x03", 1), 1); }
  // Its status as in Result, or -1 while it still runs at the timeout; the
  // screen is drained meanwhile, so that no write of it blocks.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    int status = 0;
    if (status_ < 0 && WaitFor(
                           [&] {
                             char buf[4096];
                             while (read(master_, buf, sizeof buf) > 0) {
                             }
                             return waitpid(pid_, &status, WNOHANG) == pid_;
                           },
                           timeout)) {
      status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
};

// A program that leaves processes of its own: a script that runs its server
// without exec, a background helper (which, as a shell's background job,
// ignores SIGINT, the stop signal) and a daemon that forked twice and left
// the session. After a restart none of the replaced program's remains, and
// after each way of ending frelvo none at all.
TEST_F(SignalTest, NoProcessOfTheProgramOutlivesItsStopOrFrelvo) {
  ctl_.Write("family.sh",
             "#!/bin/sh\n"
             "/bin/sleep 1777201 &\necho $! >> " +
                 Ctl("helpers") +
                 "\n(setsid /bin/sleep 1777202 </dev/null >/dev/null 2>&1 & echo $! >> " +
                 Ctl("daemons") + ") &\necho $$ >> " + Ctl("started") +
                 "\n/bin/sh -c 'echo $$ >> " + Ctl("servers") + "; exec /bin/sleep 1777203'\n",
             0755);
  Configure("/bin/sh " + Ctl("family.sh"));
  const std::vector<std::string> kinds = {"started", "helpers", "daemons", "servers"};
  auto noneAlive = [](const std::vector<int>& pids) {
    return WaitFor(
        [&] { return std::none_of(pids.begin(), pids.end(), [](int p) { return Alive(p); }); },
        10s);
  };
  struct Way {
    const char* what;
    int sig;        // to frelvo alone; 0 for none
    bool group;     // the signal to its whole group instead
    bool terminal;  // Ctrl+C on its terminal instead
    bool fatal;     // a configuration broken while it runs instead
    int status;
  } ways[] = {
      {"SIGTERM to frelvo", SIGTERM, false, false, false, 128 + SIGTERM},
      {"SIGINT to frelvo", SIGINT, false, false, false, 128 + SIGINT},
      {"SIGHUP to frelvo", SIGHUP, false, false, false, 128 + SIGHUP},
      {"SIGQUIT to frelvo", SIGQUIT, false, false, false, 128 + SIGQUIT},
      {"SIGINT to its group", SIGINT, true, false, false, 128 + SIGINT},
      {"Ctrl+C on its terminal", 0, false, true, false, 128 + SIGINT},
      {"a fatal line", 0, false, false, true, 1},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    for (const std::string& k : kinds) {
      std::remove(Ctl(k).c_str());
    }
    Configure("/bin/sh " + Ctl("family.sh"));
    std::unique_ptr<Background> b;
    std::unique_ptr<OnTerminal> t;
    if (way.terminal) {
      t = std::make_unique<OnTerminal>(project_.path());
    } else {
      b = Start();
    }
    EXPECT_TRUE(WaitFor([&] { return Generation(kinds, 0).size() == kinds.size(); }, 20s));
    if (b != nullptr) {
      // A restart: the first program's processes all go, the new one's stay.
      WriteUntil(*b, "started", 2);
      EXPECT_TRUE(Settled(kinds)) << "left by a replaced program, or the new one's gone";
    }
    const std::vector<int> all = AllNoted(kinds);
    if (way.terminal) {
      t->CtrlC();
      EXPECT_EQ(t->Wait(), way.status);
    } else if (way.fatal) {
      project_.Write(".frelvo.toml", "buildCmd = [\n");
      EXPECT_EQ(b->Wait(), way.status) << b->Err();
    } else {
      way.group ? b->SignalGroup(way.sig) : (void)kill(b->pid(), way.sig);
      EXPECT_EQ(b->Wait(), way.status) << b->Err();
    }
    EXPECT_TRUE(noneAlive(all)) << "left behind at the end";
    for (int pid : all) {
      if (Alive(pid)) {
        kill(pid, SIGKILL);  // so the next way starts clean
      }
    }
  }
}

// With stopTimeout, a helper that ignores SIGTERM as well is killed at the
// deadline, at a restart and at the end.
TEST_F(SignalTest, WithStopTimeoutAHelperDeafToEverySignalIsKilled) {
  ctl_.Write("deaf.sh",
             "#!/bin/sh\n/bin/sh -c \"trap '' TERM; exec /bin/sleep 1777204\" &\necho $! >> " +
                 Ctl("helpers") + "\necho $$ >> " + Ctl("started") + "\nexec /bin/sleep 1777205\n",
             0755);
  Configure("/bin/sh " + Ctl("deaf.sh"));
  project_.Write(".frelvo.toml", ReadFile(P(".frelvo.toml")) + "stoptimeout = \"300ms\"\n");
  const std::vector<std::string> kinds = {"started", "helpers"};
  auto b = Start();
  WriteUntil(*b, "started", 2);
  EXPECT_TRUE(Settled(kinds)) << "a replaced program's helper runs on";
  kill(b->pid(), SIGTERM);
  EXPECT_EQ(b->Wait(), 128 + SIGTERM);
  const std::vector<int> all = AllNoted(kinds);
  EXPECT_TRUE(WaitFor(
      [&] { return std::none_of(all.begin(), all.end(), [](int p) { return Alive(p); }); }, 10s))
      << "a helper runs on";
}

// SIGTERM during a build whose script left a job in the background: the
// script's trap ends the script, and what it left goes after it.
TEST_F(SignalTest, TheBuildLeavesNothingBehindAtTheEnd) {
  ctl_.Write("slow.sh",
             "#!/bin/sh\n/bin/sleep 1777206 &\necho $! >> " + Ctl("buildkids") +
                 "\ntrap 'exit 1' TERM\necho $$ >> " + Ctl("builds") +
                 "\nwhile :; do sleep 0.05; done\n",
             0755);
  project_.Write(".frelvo.toml",
                 "buildcmd = \"" + Ctl("slow.sh") + "\"\nruncmd = \"" + kRecorder() + "\"\n");
  auto b = Start();
  ASSERT_TRUE(WaitFor(
      [&] { return Lines(Ctl("builds")).size() == 1 && Lines(Ctl("buildkids")).size() == 1; }, 20s))
      << b->Err();
  const int build = std::stoi(Lines(Ctl("builds"))[0]);
  const int kid = std::stoi(Lines(Ctl("buildkids"))[0]);
  kill(b->pid(), SIGTERM);
  EXPECT_EQ(b->Wait(), 128 + SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !Alive(build); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return !Alive(kid); }, 10s)) << "the build's job runs on";
}

// A replaced program that takes a while to end (sigrecord lingers half a
// second after the interrupt) is reaped when it ends, not at the next cycle.
TEST_F(SignalTest, ReplacedProgramIsReapedWhenItEnds) {
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText)) << b->Err();
  WriteUntil(*b, "started", 2);
  const int first = std::stoi(Lines(Ctl("started"))[0]);
  ASSERT_TRUE(WaitFor([&] { return !SignalsOf(std::to_string(first)).empty(); }, 5s));
  EXPECT_TRUE(WaitFor([&] { return testing::ProcState(first) == 0; }, 5s))
      << "the replaced program " << first << " is left a zombie, state "
      << testing::ProcState(first);
}

// SIGTERM to frelvo alone: the program gets SIGTERM too and is gone, frelvo
// ends killed by SIGTERM and writes nothing more.
TEST_F(SignalTest, SigtermEndsTheProgramToo) {
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText)) << b->Err();
  ASSERT_TRUE(WaitFor([&] { return Lines(Ctl("started")).size() == 1; }, 20s));
  const std::string program = Lines(Ctl("started"))[0];
  ASSERT_EQ(SignalMask(b->pid(), "SigCgt") & (Bit(SIGINT) | Bit(SIGHUP) | Bit(SIGTERM)), 0u)
      << "frelvo catches SIGINT, SIGHUP or SIGTERM";
  const std::string out = b->Out(), err = b->Err();
  kill(b->pid(), SIGTERM);
  EXPECT_EQ(b->Wait(), 128 + SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !Alive(std::stoi(program)); }, 2s));
  EXPECT_EQ(SignalsOf(program), std::vector<std::string>{"TERM pid " + std::to_string(b->pid())});
  EXPECT_EQ(b->Out(), out);
  EXPECT_EQ(b->Err(), err);
}

// SIGTERM while a build runs, the first or a later one: the build and the
// program of the cycle before get SIGTERM, no program starts after it, and
// the build's end is not reported.
TEST_F(SignalTest, SigtermDuringABuildEndsTheBuildAndStartsNothing) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first build" : "later build");
    std::remove(Ctl("signals").c_str());
    std::remove(Ctl("buildsignals").c_str());
    std::remove(Ctl("started").c_str());
    std::remove(Ctl("builds").c_str());
    std::remove(Ctl("block").c_str());
    if (first) {
      ctl_.Write("block", "");
    }
    auto b = Start();
    if (first) {
      ASSERT_TRUE(WaitFor([&] { return Lines(Ctl("builds")).size() == 1; }, 20s)) << b->Err();
    } else {
      ASSERT_TRUE(b->WaitOut(kRunningNoticeText)) << b->Err();
      ASSERT_TRUE(WaitFor([&] { return Lines(Ctl("started")).size() == 1; }, 20s));
      ctl_.Write("block", "");
      WriteUntil(*b, "builds", 1);
    }
    const std::string build = Lines(Ctl("builds"))[0];
    const std::vector<std::string> programs = Lines(Ctl("started"));
    ASSERT_EQ(programs.size(), first ? 0u : 1u);
    const std::string out = b->Out(), err = b->Err();
    kill(b->pid(), SIGTERM);
    EXPECT_EQ(b->Wait(), 128 + SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(std::stoi(build)); }, 2s));
    EXPECT_EQ(SignalsOf(build, "buildsignals"), std::vector<std::string>{"TERM"});
    for (const std::string& program : programs) {
      EXPECT_TRUE(WaitFor([&] { return !Alive(std::stoi(program)); }, 2s));
      EXPECT_EQ(SignalsOf(program),
                std::vector<std::string>{"TERM pid " + std::to_string(b->pid())});
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Lines(Ctl("started")), programs) << "a program started after the SIGTERM";
    EXPECT_EQ(b->Out(), out);
    EXPECT_EQ(b->Err(), err);
  }
}

// A program that ended by itself, or a start that failed, leaves no id to
// signal: a process in frelvo's own group, which kill(0, …) or kill(-1, …)
// would reach, gets nothing.
TEST_F(SignalTest, SigtermWhenNoProgramRunsSignalsNothingElse) {
  struct Case {
    std::string runCmd, log;
  } cases[] = {
      {"/bin/true", ""},
      {Ctl("missing"),
       "TS Run Failed:fork/exec " + Ctl("missing") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runCmd);
    Configure(c.runCmd);
    auto b = Start();
    ASSERT_TRUE(WaitFor(
        [&] { return Count(b->Out(), kRunningNoticeText) + Count(b->Err(), "Run Failed:") == 1; },
        20s))
        << b->Err();
    // The sentinel joins frelvo's process group.
    std::remove(Ctl("sentinel").c_str());
    std::string script = "trap 'echo TERM >> " + Ctl("sentinel") + "' TERM; echo ready > " +
                         Ctl("sentinel") + "; while :; do sleep 0.05; done";
    char sh[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, script.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, b->pid());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t sentinel;
    ASSERT_EQ(posix_spawn(&sentinel, sh, nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(Ctl("sentinel")) == "ready\n"; }, 5s));
    const std::string out = b->Out();
    kill(b->pid(), SIGTERM);
    EXPECT_EQ(b->Wait(), 128 + SIGTERM);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ReadFile(Ctl("sentinel")), "ready\n") << "the sentinel got SIGTERM";
    EXPECT_EQ(waitpid(sentinel, nullptr, WNOHANG), 0) << "the sentinel ended";
    kill(sentinel, SIGKILL);
    waitpid(sentinel, nullptr, 0);
    EXPECT_EQ(b->Out(), out);
    EXPECT_EQ(MaskTimes(b->Err()), c.log);
  }
}

// A fatal line after the program started: the program gets one SIGINT and
// is gone; frelvo writes the line alone and exits 1, as before.
TEST_F(SignalTest, FatalLineAfterTheProgramStartedInterruptsIt) {
  struct Case {
    std::string what, prefix, projectDir, log;
  } cases[] = {
      {"project directory missing", "", P("gone"),
       "TS tree dirs failed: read dir failed: open " + P("gone") + ": no such file or directory\n"},
      {"no watch can be added",
       "exec unshare -U -r /bin/sh -c 'echo 0 > /proc/sys/user/max_inotify_watches && exec \"$0\" "
       "\"$@\"'",
       "",
       "TS add watch dir: . failed: no space left on device\nthe per-user limit of inotify watches is reached: raise it with sysctl fs.inotify.max_user_watches=524288 (kept in /etc/sysctl.d/), or watch fewer directories with excludeDir, or scan instead of watching with poll\n"},
      {"no watcher can be made",
       "exec unshare -U -r /bin/sh -c 'echo 0 > /proc/sys/user/max_inotify_instances && exec "
       "\"$0\" \"$@\"'",
       "", "TS too many open files\n"},
  };
  const bool userNamespaces = system("unshare -U -r true 2>/dev/null") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.prefix.empty() && !userNamespaces) {
      continue;  // no way here to lower the limits for the tool alone
    }
    std::remove(Ctl("started").c_str());
    std::remove(Ctl("signals").c_str());
    Configure(kRecorder(), c.projectDir);
    auto b = Start(c.prefix);
    EXPECT_EQ(b->Wait(), 1) << b->Err();
    EXPECT_EQ(MaskTimes(b->Err()), c.log);
    EXPECT_EQ(Count(b->Out(), kRunningNoticeText), 1);
    // The interrupt may come before the program's traps are set, and then
    // its default action ends it unnoted: look for it by its command line.
    EXPECT_TRUE(WaitFor([&] { return Running(Ctl("signals")) == 0; }, 2s))
        << "the program still runs";
    for (const std::string& program : Lines(Ctl("started"))) {
      EXPECT_TRUE(WaitFor([&] { return !SignalsOf(program).empty(); }, 2s));
      EXPECT_EQ(SignalsOf(program),
                std::vector<std::string>{"INT pid " + std::to_string(b->pid())});
    }
  }
}

// A configuration broken while frelvo runs ends it at the next read, with
// the fatal line as before, and the program it started goes with it.
TEST_F(SignalTest, ConfigurationBrokenWhileRunningInterruptsTheProgram) {
  auto b = Start();
  // A second start shows the watches are in place.
  WriteUntil(*b, "started", 2);
  const std::string program = Lines(Ctl("started")).back();
  project_.Write(".frelvo.toml", "buildCmd = [\n");
  EXPECT_EQ(b->Wait(), 1) << b->Err();
  const std::string err = MaskTimes(b->Err());
  EXPECT_EQ(Count(err, "ReadConfig failed"), 1) << err;
  EXPECT_NE(err.find("\nTS ReadConfig failed: While parsing config: (1, 14): "), std::string::npos)
      << err;
  EXPECT_TRUE(WaitFor([&] { return Running(Ctl("signals")) == 0; }, 2s))
      << "the program still runs";
  EXPECT_TRUE(WaitFor([&] { return !SignalsOf(program).empty(); }, 2s));
  EXPECT_EQ(SignalsOf(program), std::vector<std::string>{"INT pid " + std::to_string(b->pid())});
}

// A program that puts the terminal in raw mode and is then ended with frelvo
// leaves the terminal as frelvo found it.
TEST_F(SignalTest, TerminalSettingsAreRestoredAtTheEnd) {
  ctl_.Write("raw.sh",
             "#!/bin/sh\nstty raw -echo\necho $$ >> " + Ctl("started") + "\nexec sleep 1000\n",
             0755);
  Configure("/bin/sh " + Ctl("raw.sh"));
  std::string bin = FrelvoBin(), run = "run";
  char* argv[] = {bin.data(), run.data(), nullptr};
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(project_.path().c_str()) == 0 && setenv("PWD", project_.path().c_str(), 1) == 0) {
      execv(bin.c_str(), argv);
    }
    _exit(127);
  }
  termios before{};
  ASSERT_EQ(tcgetattr(master, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  fcntl(master, F_SETFL, O_NONBLOCK);
  auto drain = [&] {
    char buf[4096];
    while (read(master, buf, sizeof buf) > 0) {
    }
  };
  const bool raw = WaitFor(
      [&] {
        drain();
        termios now{};
        return Lines(Ctl("started")).size() == 1 && tcgetattr(master, &now) == 0 &&
               (now.c_lflag & ICANON) == 0;
      },
      20s);
  kill(pid, SIGTERM);
  int status = 0;
  const bool ended = WaitFor(
      [&] {
        drain();
        return waitpid(pid, &status, WNOHANG) == pid;
      },
      5s);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  close(master);
  ASSERT_TRUE(raw) << "the program did not make the terminal raw";
  ASSERT_TRUE(ended);
  EXPECT_NE(after.c_lflag & ICANON, 0u) << "left in raw mode";
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "left without echo";
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// frelvo on a terminal of its own: Ctrl+C reaches frelvo and its program once
// each, a closed terminal hangs both up. frelvo here leads the terminal's
// session, as a shell would; nothing frelvo does forwards either signal.
TEST_F(SignalTest, CtrlCAndAClosedTerminalEndBoth) {
  struct Case {
    const char* what;
    bool hangUp;  // close the terminal, else type Ctrl+C
    int status;
    std::string want;  // the signal the terminal sends
  } cases[] = {
      {"Ctrl+C", false, 128 + SIGINT, "INT"},
      {"closed terminal", true, 128 + SIGHUP, "HUP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(Ctl("started").c_str());
    std::remove(Ctl("signals").c_str());
    std::vector<std::string> env = {"PWD=" + project_.path()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("PWD=", 0) != 0) {
        env.emplace_back(*e);
      }
    }
    std::vector<char*> cenv;
    for (auto& e : env) {
      cenv.push_back(e.data());
    }
    cenv.push_back(nullptr);
    std::string bin = FrelvoBin(), run = "run";
    char* argv[] = {bin.data(), run.data(), nullptr};
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The terminal's defaults, as a shell gives them to its job.
      signal(SIGINT, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      if (chdir(project_.path().c_str()) == 0) {
        execve(bin.c_str(), argv, cenv.data());
      }
      _exit(127);
    }
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string screen;
    auto drain = [&] {
      char buf[4096];
      for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
        screen.append(buf, static_cast<size_t>(n));
      }
    };
    bool running = WaitFor(
        [&] {
          drain();
          return screen.find(kRunningNoticeText) != std::string::npos &&
                 Lines(Ctl("started")).size() == 1;
        },
        20s);
    if (running) {
      if (c.hangUp) {
        close(master);
        master = -1;
      } else {
        EXPECT_EQ(write(master, "\x03", 1), 1);
      }
    }
    int status = 0;
    bool ended = WaitFor(
        [&] {
          if (master >= 0) {
            drain();
          }
          return waitpid(pid, &status, WNOHANG) == pid;
        },
        5s);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (master >= 0) {
      close(master);
    }
    ASSERT_TRUE(running) << screen;
    ASSERT_TRUE(ended) << "frelvo still runs";
    EXPECT_EQ(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status), c.status);
    const std::string program = Lines(Ctl("started"))[0];
    EXPECT_TRUE(WaitFor([&] { return !Alive(std::stoi(program)); }, 2s));
    // The terminal's signal once, and nothing from frelvo (whose exit as the
    // session's leader hangs the program up after an interrupt, too).
    std::vector<std::string> got = SignalsOf(program);
    EXPECT_EQ(std::count(got.begin(), got.end(), c.want + " kernel"), 1)
        << ::testing::PrintToString(got);
    EXPECT_EQ(
        std::count_if(got.begin(), got.end(),
                      [](const std::string& s) { return s.find(" pid ") != std::string::npos; }),
        0)
        << "frelvo passed a signal on: " << ::testing::PrintToString(got);
    if (c.hangUp) {
      EXPECT_EQ(std::count(got.begin(), got.end(), "INT kernel"), 0);
    }
  }
}

}  // namespace
}  // namespace frelvo::e2e
