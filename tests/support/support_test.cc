// Tests of the test-support library: the fixtures other suites trust.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/process.h"
#include "tests/support/scoped.h"
#include "tests/support/wait.h"

namespace frelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes all of s to fd, as a program under test does.
void writeAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Runs body in a child that an alarm ends after 20 s; returns its status
// (exit code, or 128 + signal), so a capture that blocks fails instead of
// hanging the suite.
int inAlarmedChild(const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// More than any pipe buffer holds (64 KiB by default, 1 MiB at most for
// an unprivileged user), with a pattern so that lost or reordered bytes show.
std::string bigOutput() {
  std::string s;
  for (int i = 0; s.size() < (2u << 20); ++i) {
    s += std::to_string(i) + '\n';
  }
  return s;
}

TEST(CaptureTest, OutputLargerThanAPipeBufferIsCapturedWhole) {
  const std::string big = bigOutput();
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    EXPECT_EQ(inAlarmedChild([&] {
                Capture cap(fd);
                writeAll(fd, big);
                return cap.Stop() == big;
              }),
              0)
        << "fd " << fd;
  }
  EXPECT_EQ(inAlarmedChild([&] {
              ChildOutcome got = InChild([&] {
                writeAll(STDOUT_FILENO, big);
                writeAll(STDERR_FILENO, big + "e");
              });
              return got.out == big && got.err == big + "e" && got.status == 0;
            }),
            0);
}

TEST(CaptureTest, TakesBufferedStdioAndRestoresTheDescriptor) {
  Capture outer(STDOUT_FILENO);
  {
    Capture inner(STDOUT_FILENO);
    writeAll(STDOUT_FILENO, "raw ");
    printf("buffered");  // in stdio's buffer until the capture flushes it
    EXPECT_EQ(inner.Stop(), "raw buffered");
    EXPECT_EQ(inner.Stop(), "raw buffered");  // the same bytes again
    printf("after");
  }
  EXPECT_EQ(outer.Stop(), "after");
}

TEST(CaptureTest, ChildOutcomeSeparatesStreamsAndReportsHowItEnded) {
  ChildOutcome ok = InChild([] {
    printf("to out");
    fprintf(stderr, "to err");
  });
  EXPECT_EQ(ok.out, "to out");
  EXPECT_EQ(ok.err, "to err");
  EXPECT_EQ(ok.status, 0);

  EXPECT_EQ(InChild([] { exit(3); }).status, 3);
  ChildOutcome killed = InChild([] {
    printf("flushed before");
    fflush(stdout);
    raise(SIGKILL);
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(killed.out, "flushed before");
}

TEST(TempDirTest, WritesWithParentsAndExactModeAndRemovesEverything) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    mode_t old = umask(077);
    dir.Write("a/b/run.sh", "#!/bin/sh\n", 0755);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir / "a/b/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadFile(dir / "a/b/run.sh"), "#!/bin/sh\n");
    dir.Write("a/b/run.sh", "again", 0600);  // replaced, not appended
    EXPECT_EQ(ReadFile(dir / "a/b/run.sh"), "again");
    dir.Write("locked/inner/f", "x");
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);  // a test took the permissions away
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ReadFile(path + "/missing"), "");
  {
    TempDir base;
    TempDir inner(base.path());
    EXPECT_EQ(fs::path(inner.path()).parent_path(), base.path());
  }
  EXPECT_THROW(WriteFile("/proc/self/frelvo-no-such-file", "x"), std::runtime_error);
}

TEST(ScopedTest, EnvironmentAndWorkingDirectoryComeBack) {
  ScopedEnv base("FRELVO_SUPPORT_TEST", "before");
  {
    ScopedEnv set("FRELVO_SUPPORT_TEST", "during");
    EXPECT_STREQ(getenv("FRELVO_SUPPORT_TEST"), "during");
    ScopedEnv unset("FRELVO_SUPPORT_TEST", std::nullopt);
    EXPECT_EQ(getenv("FRELVO_SUPPORT_TEST"), nullptr);
  }
  EXPECT_STREQ(getenv("FRELVO_SUPPORT_TEST"), "before");
  {
    ScopedEnv absent("FRELVO_SUPPORT_UNSET", std::nullopt);
    { ScopedEnv set("FRELVO_SUPPORT_UNSET", "x"); }
    EXPECT_EQ(getenv("FRELVO_SUPPORT_UNSET"), nullptr);  // absent again, not empty
  }

  const fs::path start = fs::current_path();
  const char* pwd = getenv("PWD");
  const std::string startPwd = pwd == nullptr ? "" : pwd;
  {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(fs::current_path(), fs::canonical(dir.path()));
    EXPECT_STREQ(getenv("PWD"), dir.path().c_str());
    EXPECT_THROW(ScopedCwd(dir / "missing"), std::runtime_error);
    EXPECT_EQ(fs::current_path(), fs::canonical(dir.path()));  // a failed entry moves nothing
    EXPECT_STREQ(getenv("PWD"), dir.path().c_str());
  }
  EXPECT_EQ(fs::current_path(), start);
  EXPECT_STREQ(getenv("PWD") == nullptr ? "" : getenv("PWD"), startPwd.c_str());
}

TEST(WaitForTest, SeesAConditionAnotherThreadSetsAndGivesUpAtTheDeadline) {
  std::atomic<bool> flag = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    flag = true;
  });
  EXPECT_TRUE(WaitFor([&] { return flag.load(); }, 5s));
  setter.join();

  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  EXPECT_FALSE(WaitFor(
      [&] {
        ++calls;
        return false;
      },
      50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_GT(calls, 1);
}

TEST(ProcessTest, StatFieldsZombiesAndGoneProcesses) {
  auto self = ReadProcStat(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, getppid());
  EXPECT_EQ(self->pgrp, getpgrp());
  EXPECT_TRUE(Alive(getpid()));
  EXPECT_EQ(ProcStatusField(getpid(), "Pid"), std::to_string(getpid()));
  EXPECT_EQ(ProcStatusField(getpid(), "NoSuchField"), "");

  pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WaitFor([&] { return ProcState(child) == 'Z'; }, 5s));
  EXPECT_FALSE(Alive(child));  // ended, not reaped yet
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(ProcState(child), 0);
  EXPECT_FALSE(ReadProcStat(child));
  EXPECT_EQ(ProcStatusField(child, "Pid"), "");
}

TEST(LogTextTest, MaskTimesOnlyAtALineStart) {
  struct {
    std::string in, want;
  } cases[] = {
      {"2024/03/05 14:07:09 modified file: ./a\n", "TS modified file: ./a\n"},
      {"2024/03/05 14:07:09 a\n2024/03/05 14:07:10 b", "TS a\nTS b"},
      {"ERROR 2024/03/05 14:07:09 getwd\n", "ERROR TS getwd\n"},
      {"2024/03/05 14:07:09 ", "TS "},
      {"x 2024/03/05 14:07:09 mid-line\n", "x 2024/03/05 14:07:09 mid-line\n"},
      {"ERROR x\n", "ERROR x\n"},
      {" 2024/03/05 14:07:09 indented\n", " 2024/03/05 14:07:09 indented\n"},
      {"2024/03/05 14:07:09x no blank\n", "2024/03/05 14:07:09x no blank\n"},
      {"2024/3/05 14:07:09 short\n", "2024/3/05 14:07:09 short\n"},
      {"\n\n2024/03/05 14:07:09 z", "\n\nTS z"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskTimes(c.in), c.want) << c.in;
  }
  EXPECT_EQ(Count("abababa", "aba"), 2);  // not overlapping
  EXPECT_EQ(Count("abc", ""), 0);
  EXPECT_EQ(Count("", "a"), 0);
}

}  // namespace
}  // namespace frelvo::testing
