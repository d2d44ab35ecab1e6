// Tests of the command-line pieces, the PATH lookup and the spawning of programs.
#include "run/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/quote.h"
#include "run/run_test_util.h"
#include "tests/support/capture.h"
#include "tests/support/combined_output.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/scoped.h"
#include "tests/support/wait.h"

extern char** environ;

namespace frelvo::run {
namespace {

using frelvo::testing::Capture;
using frelvo::testing::CombinedOutput;
using frelvo::testing::ProcState;
using frelvo::testing::ReadFile;
using frelvo::testing::ScopedCwd;
using frelvo::testing::ScopedEnv;
using frelvo::testing::TempDir;
using frelvo::testing::WaitFor;
using frelvo::testing::WriteFile;
using testing::SplitNul;
using Pieces = std::vector<std::string>;

const std::string kHelper = RUN_TEST_HELPER;

TEST(SplitPiecesTest, CutsAtEveryBlankOnly) {
  struct Case {
    std::string line;
    Pieces want;
  } cases[] = {
      {"", {""}},
      {"go", {"go"}},
      {"go build -o x", {"go", "build", "-o", "x"}},
      {"a  b", {"a", "", "b"}},
      {"a ", {"a", ""}},
      {" a", {"", "a"}},
      {" ", {"", ""}},
      {"a\tb\nc", {"a\tb\nc"}},
      {"'a b' \"c d\"", {"'a", "b'", "\"c", "d\""}},
      {"a\\ b", {"a\\", "b"}},
      {"\xff \xc3", {"\xff", "\xc3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitPieces(c.line), c.want) << platform::Quote(c.line);
  }
}

TEST(ReplaceGoPathTest, ExactTextLeftToRight) {
  struct Case {
    std::string line, goPath, want;
  } cases[] = {
      {"$GOPATH/bin/app", "", "/bin/app"},
      {"$GOPATH/bin/app", "/home/u/go", "/home/u/go/bin/app"},
      {"$GOPATH$GOPATH", "/g", "/g/g"},
      {"$GOPATHX $GOPAT ${GOPATH} $gopath", "/g", "/gX $GOPAT ${GOPATH} $gopath"},
      {"$$GOPATH", "/g", "$/g"},
      {"$GOPATH", "$GOPATH", "$GOPATH"},  // the inserted text is not searched again
      {"$GO$GOPATHPATH", "", "$GOPATH"},
      {"a b", "/g", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaceGoPath(c.line, c.goPath), c.want) << c.line << " with " << c.goPath;
  }
}

// A directory tree for the lookup: a/prog without execute bit, b/prog a
// directory, c/prog executable, d/prog a link to it, root/prog in the working dir.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "a/prog", "#!/bin/sh\n", 0644);
    std::filesystem::create_directories(dir_ / "b/prog");
    WriteFile(dir_ / "c/prog", "#!/bin/sh\n", 0700);
    std::filesystem::create_directories(dir_ / "d");
    symlink((dir_ / "c/prog").c_str(), (dir_ / "d/prog").c_str());
    WriteFile(dir_ / "prog", "#!/bin/sh\n", 0010);  // execute bit for the group only
  }
  TempDir dir_;
};

TEST_F(LookPathTest, SearchesPathForNamesWithoutSlash) {
  const std::string t = dir_.path();
  struct Case {
    std::optional<std::string> path;
    std::string name, want;
  } cases[] = {
      {t + "/a:" + t + "/b:" + t + "/c", "prog", t + "/c/prog"},  // skips no-exec and directory
      {t + "/d:" + t + "/c", "prog", t + "/d/prog"},              // a link counts as its target
      {t + "//c/", "prog", t + "/c/prog"},                        // candidates are cleaned
      {t + "/a/../c", "prog", t + "/c/prog"},
      {t + "/a::" + t + "/c", "prog", "prog"},  // empty entry: the working directory
      {t + "/a:", "prog", "prog"},
      {":" + t + "/c", "prog", "prog"},
      {".", "prog", "prog"},
      {"/nonexistent", "./prog", "./prog"},  // with "/" as written, unexamined
      {"/nonexistent", "c/nothing", "c/nothing"},
      {std::nullopt, "", ""},
  };
  ScopedCwd cwd(t);
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto [got, err] = lookPath(c.name);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got, c.want) << c.path.value_or("(unset)") << " " << c.name;
  }
}

TEST_F(LookPathTest, NotFoundNamesTheProgramQuoted) {
  const std::string t = dir_.path();
  struct Case {
    std::optional<std::string> path;
    std::string name, want;
  } cases[] = {
      {t + "/a:" + t + "/b", "prog", R"(exec: "prog": executable file not found in $PATH)"},
      {std::nullopt, "prog", R"(exec: "prog": executable file not found in $PATH)"},
      {"", "prog", R"(exec: "prog": executable file not found in $PATH)"},  // nothing searched
      {t + "/c", "pr\"o\\g\x01\xff",
       R"(exec: "pr\"o\\g\x01\xff": executable file not found in $PATH)"},
      {t + "/c", "prög", R"(exec: "prög": executable file not found in $PATH)"},
  };
  // The working directory holds a qualifying prog: an empty PATH must not find it.
  WriteFile(dir_ / "prog", "#!/bin/sh\n", 0755);
  ScopedCwd cwd(t);
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto [got, err] = lookPath(c.name);
    ASSERT_TRUE(err) << c.name << " found as " << got;
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(CombinedOutputTest, PassesEveryPieceAndArgumentZeroAsWritten) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  symlink(kHelper.c_str(), (dir / "bin/echoargs").c_str());
  ScopedEnv path("PATH", "/nonexistent:" + dir / "bin");
  struct Case {
    std::string line;
    Pieces want;
  } cases[] = {
      {kHelper, {kHelper}},
      {kHelper + " a b", {kHelper, "a", "b"}},
      {kHelper + " a  b", {kHelper, "a", "", "b"}},
      {kHelper + " a ", {kHelper, "a", ""}},
      {kHelper + "  ", {kHelper, "", ""}},
      {kHelper + " a\tb \n", {kHelper, "a\tb", "\n"}},
      {kHelper + " 'x y' \"z\" \\w $GOPATH", {kHelper, "'x", "y'", "\"z\"", "\\w", "$GOPATH"}},
      {kHelper + " \xff\xfe", {kHelper, "\xff\xfe"}},
      {"echoargs x", {"echoargs", "x"}},  // found on PATH, argument zero unchanged
  };
  for (const auto& c : cases) {
    std::string out;
    auto err = CombinedOutput(splitPieces(c.line), out);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(SplitNul(out), c.want) << platform::Quote(c.line);
  }
}

// Start failures read the same in both steps; the run step adds -1.
TEST(StartFailureTest, ErrorTexts) {
  TempDir dir;
  WriteFile(dir / "plain", "#!/bin/sh\n", 0644);
  std::filesystem::create_directories(dir / "dir");
  WriteFile(dir / "noshebang", "echo hi\n", 0755);
  WriteFile(dir / "bin/bad", "echo hi\n", 0755);
  WriteFile(dir / "bin/noexec", "#!/bin/sh\n", 0644);
  ScopedCwd cwd(dir.path());
  ScopedEnv path("PATH", dir / "bin");
  struct Case {
    std::string line, want;
  } cases[] = {
      {"", "fork/exec : no such file or directory"},
      {" prog", "fork/exec : no such file or directory"},
      {"./missing", "fork/exec ./missing: no such file or directory"},
      {"./plain", "fork/exec ./plain: permission denied"},
      {"./dir", "fork/exec ./dir: permission denied"},
      {"dir/", "fork/exec dir/: permission denied"},
      {"./noshebang", "fork/exec ./noshebang: exec format error"},
      {"bad", "fork/exec " + dir.path() + "/bin/bad: exec format error"},  // the path found
      {"noexec", R"(exec: "noexec": executable file not found in $PATH)"},
      {"missing x", R"(exec: "missing": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto err = CombinedOutput(splitPieces(c.line), out);
    EXPECT_EQ(err.text(), c.want) << "build " << c.line;
    EXPECT_EQ(out, "");
    auto [pid, runErr] = startProcess(splitPieces(c.line));
    EXPECT_EQ(pid, -1) << "run " << c.line;
    EXPECT_EQ(runErr.text(), c.want) << "run " << c.line;
  }
}

TEST(CombinedOutputTest, FailureTextsAndOutputInWriteOrder) {
  TempDir dir;
  struct Case {
    std::string script, wantErr, wantOut;
  } cases[] = {
      {"echo 1; echo 2 >&2; printf 3; echo 4 >&2; echo 5", "", "1\n2\n34\n5\n"},
      {"echo warning >&2", "", "warning\n"},
      {"echo out; echo err >&2; exit 3", "exit status 3", "out\nerr\n"},
      {"exit 255", "exit status 255", ""},
      {"echo x; kill -KILL $$", "signal: killed", "x\n"},
      {"kill -TERM $$", "signal: terminated", ""},
      {"kill -INT $$", "signal: interrupt", ""},
      {"cat; readlink /proc/self/fd/0", "", "/dev/null\n"},  // stdin at end of file at once
      // The output ends long before the build does: its end is still waited for.
      {"echo early; exec >&- 2>&-; sleep 0.3; exit 4", "exit status 4", "early\n"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "build.sh", "#!/bin/sh\n" + c.script + "\n", 0755);
    std::string out;
    auto err = CombinedOutput({dir / "build.sh"}, out);
    EXPECT_EQ(err.text(), c.wantErr) << c.script;
    EXPECT_EQ(out, c.wantOut) << c.script;
  }
}

// The build's pid is published while it runs, and stays published, the
// build unreaped, for as long as another thread holds the lock after it ended.
TEST(CombinedOutputTest, PublishesThePidUntilTheBuildEndedAndTheLockIsFree) {
  TempDir dir;
  WriteFile(dir / "build.sh",
            "#!/bin/sh\necho $$\nwhile [ ! -e " + dir / "release" + " ]; do sleep 0.01; done\n",
            0755);
  std::mutex lock;
  int published = 0;
  bool spawned = false;
  std::string out;
  std::atomic<bool> returned = false;
  std::thread build([&] {
    auto err = CombinedOutput({dir / "build.sh"}, out, PublishedPid(lock, published, &spawned));
    EXPECT_FALSE(err) << err.text();
    returned = true;
  });
  int pid = 0;
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard held(lock);
    pid = published;
    EXPECT_EQ(spawned, pid > 0) << "the pid and the spawn are seen together";
    return pid > 0;
  }));
  {
    std::lock_guard held(lock);
    WriteFile(dir / "release", "");
    EXPECT_TRUE(WaitFor([&] { return ProcState(pid) == 'Z'; })) << "the build did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ProcState(pid), 'Z') << "reaped while the lock was held";
    EXPECT_EQ(published, pid);
    EXPECT_FALSE(returned);
  }
  build.join();
  EXPECT_EQ(published, 0);
  EXPECT_EQ(ProcState(pid), 0);
  EXPECT_EQ(out, std::to_string(pid) + "\n");
}

// A child given up without Await is still its owner's to end: the pipe is
// closed, so a build that writes on is not stuck on it, and the process is
// reaped with its pid withdrawn first. Moving it hands that duty on once.
TEST(CombinedOutputTest, DroppedChildIsReapedAndItsPidWithdrawn) {
  TempDir dir;
  WriteFile(dir / "build.sh", "#!/bin/sh\nwhile :; do echo more output; done\n", 0755);
  std::mutex lock;
  int published = 0;
  int pid = 0;
  {
    auto [child, err] = startCombined({dir / "build.sh"}, PublishedPid(lock, published));
    ASSERT_FALSE(err) << err.text();
    pid = child.pid();
    EXPECT_EQ(published, pid);
    CombinedChild owner = std::move(child);
    EXPECT_EQ(child.pid(), -1);
    EXPECT_EQ(owner.pid(), pid);
  }
  EXPECT_EQ(published, 0);
  EXPECT_EQ(ProcState(pid), 0) << "left behind";
}

// Descriptors above 2 that a started program would inherit from this process.
std::set<std::string> inheritableFds() {
  std::set<std::string> fds;
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
      fds.insert(std::to_string(fd));
    }
  }
  return fds;
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.insert(line);
  }
  return out;
}

TEST(CombinedOutputTest, ChildGetsOnlyTheThreeStreams) {
  std::string out;
  auto err = CombinedOutput({kHelper, "--fds"}, out);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(lines(out), inheritableFds());
}

// 100 MB neither block the build on a full pipe nor are kept: the two ends are.
TEST(CombinedOutputTest, HundredMegabytesDoNotBlock) {
  TempDir dir;
  WriteFile(dir / "build.sh", "#!/bin/sh\nhead -c 104857600 /dev/zero\nexit 1\n", 0755);
  std::string out;
  auto err = CombinedOutput({dir / "build.sh"}, out);
  EXPECT_EQ(err.text(), "exit status 1");
  EXPECT_EQ(out, std::string(1 << 20, '\0') + "\n[frelvo: 102760448 bytes of output left out]\n" +
                     std::string(1 << 20, '\0'));
}

TEST(StartProcessTest, SharesTheToolsStreamsAndDoesNotWait) {
  TempDir dir;
  // Reports the files behind its standard input and error, then its arguments on stdout.
  WriteFile(dir / "app.sh",
            "#!/bin/sh\nreadlink /proc/$$/fd/0 /proc/$$/fd/2 >\"$1\"\n"
            "exec " +
                kHelper + " \"$@\"\n",
            0755);
  Capture out(STDOUT_FILENO);
  auto [pid, err] = startProcess({dir / "app.sh", dir / "fds", "", "b"});
  ASSERT_FALSE(err) << err.text();
  ASSERT_GT(pid, 0);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);  // still ours to reap: nothing waited for it
  EXPECT_EQ(status, 0);
  EXPECT_EQ(SplitNul(out.Stop()), (Pieces{kHelper, dir / "fds", "", "b"}));
  char in[4096] = {}, errf[4096] = {};
  ASSERT_GT(readlink("/proc/self/fd/0", in, sizeof in - 1), 0);
  ASSERT_GT(readlink("/proc/self/fd/2", errf, sizeof errf - 1), 0);
  EXPECT_EQ(ReadFile(dir / "fds"), std::string(in) + "\n" + errf + "\n");
}

TEST(StartProcessTest, ProgramThatEndsAtOnceStillStarts) {
  auto [pid, err] = startProcess({"/bin/true"});
  ASSERT_FALSE(err) << err.text();
  ASSERT_GT(pid, 0);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(StartProcessTest, ChildGetsOnlyTheThreeStreams) {
  Capture out(STDOUT_FILENO);
  auto [pid, err] = startProcess({kHelper, "--fds"});
  ASSERT_FALSE(err) << err.text();
  ASSERT_GT(pid, 0);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(lines(out.Stop()), inheritableFds());
}

// The signal masks of a /proc/PID/status text: ignored, caught, blocked.
struct Dispositions {
  unsigned long long ignored = ~0ULL, caught = ~0ULL, blocked = ~0ULL;
  bool operator==(const Dispositions&) const = default;
};
Dispositions dispositions(const std::string& status) {
  std::istringstream in(status);
  Dispositions d;
  for (std::string line; std::getline(in, line);) {
    sscanf(line.c_str(), "SigIgn: %llx", &d.ignored);
    sscanf(line.c_str(), "SigCgt: %llx", &d.caught);
    sscanf(line.c_str(), "SigBlk: %llx", &d.blocked);
  }
  return d;
}
unsigned long long bit(int sig) {
  return 1ULL << (sig - 1);
}

// Output of a program started with stdout captured, waited for.
std::string outputOf(const std::function<pid_t()>& start) {
  Capture out(STDOUT_FILENO);
  pid_t pid = start();
  if (pid > 0) {
    waitpid(pid, nullptr, 0);
  }
  return out.Stop();
}

// Ignores SIGINT, SIGHUP and SIGPIPE, catches SIGUSR1 and blocks SIGTERM,
// then compares the dispositions of a build and a program with those of a
// child that the C library starts with no attributes: they must be the same
// but for SIGINT, which they get at its default, and an empty mask. Exits 0
// when all three agree.
[[noreturn]] void startWithDispositionsSet() {
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, [](int) {});
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  const Pieces show = {"/bin/cat", "/proc/self/status"};
  Dispositions plain = dispositions(outputOf([&] {
    char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, "/bin/cat", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
  }));
  std::string out;
  auto err = CombinedOutput(show, out);
  Dispositions built = dispositions(out);
  Dispositions ran = dispositions(outputOf([&] { return startProcess(show).first; }));
  const unsigned long long kIgnored = bit(SIGINT) | bit(SIGHUP) | bit(SIGPIPE);
  bool sane =
      (plain.ignored & kIgnored) == kIgnored && plain.caught == 0 && plain.blocked == bit(SIGTERM);
  Dispositions want = plain;
  want.ignored &= ~bit(SIGINT);
  want.blocked = 0;
  fprintf(
      stderr,
      "ignored/caught/blocked: plain %llx/%llx/%llx build %llx/%llx/%llx %s program %llx/%llx/%llx\n",
      plain.ignored, plain.caught, plain.blocked, built.ignored, built.caught, built.blocked,
      err.text().c_str(), ran.ignored, ran.caught, ran.blocked);
  exit(sane && !err && built == want && ran == want ? 0 : 1);
}

// What the tool ignores stays ignored in the build and the program (as under
// nohup), SIGINT excepted: a replaced program must be able to receive it even
// when the tool was started as a background job with SIGINT ignored.
// Everything else is at its default, and nothing is blocked although the
// tool blocks SIGTERM. Run in a fresh process, whose dispositions are set
// before its first start.
TEST(SpawnSignalsTest, IgnoredStayIgnoredButInterruptAndTheRestDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithDispositionsSet(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace frelvo::run
