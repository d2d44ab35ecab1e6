// Tests of the build step and the run step over given command lines.
#include "run/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run/run_test_util.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"

namespace frelvo::run {
namespace {

using frelvo::testing::Capture;
using frelvo::testing::ScopedCwd;
using frelvo::testing::ScopedEnv;
using frelvo::testing::TempDir;
using frelvo::testing::WriteFile;
using testing::SplitNul;
using Pieces = std::vector<std::string>;
using namespace std::string_literals;

const std::string kHelper = RUN_TEST_HELPER;

// A project directory entered with PWD naming it, holding a script that
// prints its arguments NUL-separated and exits with status 1.
class StepTest : public ::testing::Test {
 protected:
  StepTest() : cwd_(dir_.path()) {
    WriteFile(dir_ / "args.sh", "#!/bin/sh\nprintf '%s\\0' \"$@\"\nexit 1\n", 0755);
  }

  // Runs the run step, waits for the program and returns what it printed.
  Pieces runAndCollect(const std::string& line) {
    Capture out(STDOUT_FILENO);
    auto [pid, err] = run::Run(line);
    EXPECT_FALSE(err) << err.text();
    if (pid <= 0) {
      return {};
    }
    waitpid(pid, nullptr, 0);
    return SplitNul(out.Stop());
  }

  TempDir dir_;
  ScopedCwd cwd_;
};

TEST_F(StepTest, BuildFailureCarriesStatusAndWholeOutput) {
  WriteFile(dir_ / "build.sh", "#!/bin/sh\necho one\necho two >&2\nexit 1\n", 0755);
  EXPECT_EQ(BuildCode("./build.sh").text(),
            "CombinedOutput failed: exit status 1; output: one\ntwo\n\n");
}

// Started on one thread and awaited on another, as coalescing builds are:
// the pid is published from the start to the end, the result is BuildCode's.
TEST_F(StepTest, BuildStartedHereAwaitedElsewhere) {
  WriteFile(dir_ / "build.sh", "#!/bin/sh\nread x <&0 || echo no input\nexit 3\n", 0755);
  std::mutex lock;
  int pid = 0;
  bool spawned = false;
  StartedBuild started = StartBuildCode("./build.sh", PublishedPid(lock, pid, &spawned));
  ASSERT_FALSE(started.err) << started.err.text();
  {
    std::lock_guard l(lock);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, started.child.pid());
    EXPECT_TRUE(spawned);
  }
  platform::Error err;
  std::thread([&] { err = AwaitBuildCode(std::move(started)); }).join();
  EXPECT_EQ(err.text(), "CombinedOutput failed: exit status 3; output: no input\n\n");
  std::lock_guard l(lock);
  EXPECT_EQ(pid, 0);

  // A start failure is reported by the second step, as BuildCode reports it.
  StartedBuild missing = StartBuildCode("./missing.sh");
  EXPECT_EQ(missing.child.pid(), -1);
  EXPECT_EQ(AwaitBuildCode(std::move(missing)).text(), BuildCode("./missing.sh").text());
}

TEST_F(StepTest, BuildSuccessDiscardsOutput) {
  WriteFile(dir_ / "build.sh", "#!/bin/sh\necho warning: unused >&2\n", 0755);
  Capture out(STDOUT_FILENO);
  Capture err(STDERR_FILENO);
  EXPECT_FALSE(BuildCode("./build.sh"));
  EXPECT_EQ(out.Stop(), "");
  EXPECT_EQ(err.Stop(), "");
}

TEST_F(StepTest, EmptyOrLeadingBlankCommandLines) {
  const std::string kEmpty = "fork/exec : no such file or directory";
  for (const std::string line : {"", " ./build.sh"}) {
    EXPECT_EQ(BuildCode(line).text(), "CombinedOutput failed: " + kEmpty + "; output: \n") << line;
    auto [pid, err] = run::Run(line);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(err.text(), kEmpty);
  }
}

TEST_F(StepTest, BuildLineKeepsGoPathLiterally) {
  ScopedEnv goPath("GOPATH", "/home/u/go");
  EXPECT_EQ(BuildCode("./args.sh $GOPATH/x a$GOPATH").text(),
            "CombinedOutput failed: exit status 1; output: $GOPATH/x\0a$GOPATH\0\n"s);
}

TEST_F(StepTest, RunLineReplacesGoPathBeforeTheCut) {
  symlink(kHelper.c_str(), (dir_ / "a").c_str());
  std::filesystem::create_directories(dir_ / "go/bin");
  symlink(kHelper.c_str(), (dir_ / "go/bin/app").c_str());
  struct Case {
    std::optional<std::string> goPath;
    std::string line;
    Pieces want;
  } cases[] = {
      {dir_ / "go",
       "$GOPATH/bin/app x ${GOPATH} $GOPATH",
       {dir_ / "go/bin/app", "x", "${GOPATH}", dir_ / "go"}},
      {std::nullopt, "./a $GOPATH/bin/app", {"./a", "/bin/app"}},
      {"", "./a $GOPATH", {"./a", ""}},
      {dir_ / "a b", "$GOPATH/c d", {dir_ / "a", "b/c", "d"}},  // the blank in the value cuts
  };
  for (const auto& c : cases) {
    ScopedEnv goPath("GOPATH", c.goPath);
    EXPECT_EQ(runAndCollect(c.line), c.want) << c.line << " with " << c.goPath.value_or("(unset)");
  }
}

// With a shell the whole line is its script: operators, assignments, quotes,
// globs and variables work, and "$GOPATH" is the shell's to expand.
TEST_F(StepTest, ShellRunsTheWholeLine) {
  ScopedEnv goPath("GOPATH", "/home/u/go");
  WriteFile(dir_ / "a.txt", "");
  WriteFile(dir_ / "b.txt", "");
  struct Case {
    std::string line;
    std::string want;  // the build's failure, which carries its output
  } cases[] = {
      {"echo one && X=2 sh -c 'echo $X' && false",
       "CombinedOutput failed: exit status 1; output: one\n2\n\n"},
      {"echo *.txt \"$GOPATH\" '$GOPATH'; exit 3",
       "CombinedOutput failed: exit status 3; output: a.txt b.txt /home/u/go $GOPATH\n\n"},
      {"false || ./args.sh 'a b'", "CombinedOutput failed: exit status 1; output: a b\0\n"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildCode(c.line, {}, "sh").text(), c.want) << c.line;
  }
  EXPECT_FALSE(BuildCode("true && test -f a.txt", {}, "sh"));

  symlink(kHelper.c_str(), (dir_ / "a").c_str());
  Capture out(STDOUT_FILENO);
  auto [pid, err] = run::Run("V=x; ./a \"$V\" $GOPATH", {}, {}, "/bin/sh");
  ASSERT_FALSE(err) << err.text();
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(SplitNul(out.Stop()), (Pieces{"./a", "x", "/home/u/go"}));

  // A shell that cannot be found fails as any program does.
  EXPECT_EQ(run::Run("true", {}, {}, "no-such-shell").second.text(),
            "exec: \"no-such-shell\": executable file not found in $PATH");
}

TEST(CommandOutputTest, TheCommandsOwnOutputWithoutTheWrapper) {
  struct Case {
    std::string err, want;
  } cases[] = {
      {"CombinedOutput failed: exit status 2; output: # example.com/hello\n./main.go:3:1: syntax "
       "error\n\n",
       "# example.com/hello\n./main.go:3:1: syntax error\n"},
      {"CombinedOutput failed: fork/exec ./b.sh: no such file or directory; output: \n",
       "fork/exec ./b.sh: no such file or directory"},
      {"CombinedOutput failed: signal: killed; output: \n", "signal: killed"},
      {"preBuild \"./gen.sh\" failed: CombinedOutput failed: exit status 1; output: gen: x\n\n",
       "preBuild \"./gen.sh\" failed\ngen: x\n"},
      {"CombinedOutput failed: exit status 1; output: a; output: b\n\n", "a; output: b\n"},
      {"Getwd failed: getwd: no such file or directory",
       "Getwd failed: getwd: no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandOutput(c.err), c.want) << c.err;
  }
  // The same text as the build step gives it.
  TempDir dir;
  ScopedCwd cwd(dir.path());
  dir.Write("b.sh", "#!/bin/sh\necho one\nexit 3\n", 0755);
  EXPECT_EQ(CommandOutput(BuildCode("./b.sh").text()), "one\n");
}

TEST_F(StepTest, UnsetGoPathStartsFromTheRoot) {
  ScopedEnv goPath("GOPATH", std::nullopt);
  auto [pid, err] = run::Run("$GOPATH/nonexistent/frelvo-app");
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(err.text(), "fork/exec /nonexistent/frelvo-app: no such file or directory");
}

TEST_F(StepTest, RemovedWorkingDirectory) {
  std::filesystem::create_directories(dir_ / "gone");
  ScopedCwd gone(dir_ / "gone");
  rmdir((dir_ / "gone").c_str());
  const std::string kWant = "Getwd failed: getwd: no such file or directory";
  EXPECT_EQ(BuildCode("./args.sh").text(), kWant);
  auto [pid, err] = run::Run("./args.sh");
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(err.text(), kWant);
}

// A working directory whose path is longer than a path the kernel accepts:
// it can be determined but not entered again by name.
TEST_F(StepTest, WorkingDirectoryThatCannotBeEntered) {
  const std::string name(200, 'd');
  const int depth = 25;
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    ASSERT_EQ(chdir(name.c_str()), 0);
  }
  std::string deep = dir_.path();
  for (int i = 0; i < depth; ++i) {
    deep += "/" + name;
  }
  platform::Error buildErr, runErr;
  int pid;
  {
    ScopedEnv pwd("PWD", std::nullopt);
    buildErr = BuildCode("./args.sh");
    std::tie(pid, runErr) = run::Run("./args.sh");
  }
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(rmdir(name.c_str()), 0);
  }
  const std::string kWant = "Chdir failed: chdir " + deep + ": file name too long";
  EXPECT_EQ(buildErr.text(), kWant);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(runErr.text(), kWant);
}

}  // namespace
}  // namespace frelvo::run
