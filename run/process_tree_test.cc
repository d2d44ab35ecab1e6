// Tests of signalling a process with everything it started.
#include "run/process_tree.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

extern char** environ;

namespace frelvo::run {
namespace {

using frelvo::testing::Alive;
using frelvo::testing::ProcStatusField;
using frelvo::testing::ReadFile;
using frelvo::testing::TempDir;
using frelvo::testing::WaitFor;

pid_t spawnShell(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

std::vector<pid_t> idsIn(const std::string& path) {
  std::vector<pid_t> ids;
  std::istringstream in(ReadFile(path));
  for (pid_t id; in >> id;) {
    ids.push_back(id);
  }
  return ids;
}

// A child, a grandchild under a subshell, and the subshell itself: all end
// with the root, none is left running.
TEST(SignalTreeTest, ReachesChildrenAndGrandchildren) {
  TempDir dir;
  const std::string ids = dir / "ids";
  pid_t root = spawnShell("sleep 60 & echo $! >>" + ids + "; (sleep 60 & echo $! >>" + ids +
                          "; wait) & echo $! >>" + ids + "; wait");
  ASSERT_GT(root, 0);
  ASSERT_TRUE(WaitFor([&] { return idsIn(ids).size() == 3; }));
  const std::vector<pid_t> below = idsIn(ids);
  for (pid_t id : below) {
    ASSERT_TRUE(Alive(id)) << id;
  }

  ASSERT_EQ(SignalTree(root, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(root, &status, 0), root);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  for (pid_t id : below) {
    EXPECT_TRUE(WaitFor([id] { return !Alive(id); })) << "still running: " << id;
  }
}

// A process with no children is signalled like kill(2) would; an id that
// names a group or every process is refused before any signal.
TEST(SignalTreeTest, LoneProcessAndGroupIds) {
  pid_t lone = spawnShell("exec sleep 60");
  ASSERT_GT(lone, 0);
  ASSERT_EQ(SignalTree(lone, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(lone, &status, 0), lone);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(SignalTree(lone, 0), -1) << "reaped: no such process";
  EXPECT_EQ(errno, ESRCH);
  for (int id : {0, -1}) {
    errno = 0;
    EXPECT_EQ(SignalTree(id, 0), -1) << id;
    EXPECT_EQ(errno, ESRCH);
  }
}

// What a stop leaves: each held process gets the signal, and afterwards
// SIGTERM reaches the one that ignores it but not the one that handles it.
TEST(HeldProcessesTest, SigtermOnlyForThoseTheSignalCannotEnd) {
  TempDir dir;
  const std::string noted = dir / "noted", ready = dir / "ready";
  const pid_t deaf = spawnShell("trap '' INT; exec sleep 60");
  const pid_t handler =
      spawnShell("trap 'echo INT >> " + noted + "' INT; trap 'echo TERM >> " + noted +
                 "' TERM; : > " + ready + "; while :; do sleep 0.05; done");
  ASSERT_TRUE(deaf > 0 && handler > 0);
  ASSERT_TRUE(WaitFor([&] {
    return access(ready.c_str(), F_OK) == 0 &&
           (std::stoull(ProcStatusField(deaf, "SigIgn"), nullptr, 16) >> (SIGINT - 1) & 1) == 1;
  }));
  HeldProcesses held;
  held.Add(deaf);
  held.Add(handler);
  held.Signal(SIGINT);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(noted) == "INT\n"; }));
  EXPECT_TRUE(Alive(deaf));
  held.SignalDeaf(SIGTERM);
  int status = 0;
  EXPECT_EQ(waitpid(deaf, &status, 0), deaf);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The handler's trap would note a SIGTERM after one of its 50 ms sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFile(noted), "INT\n") << "the one handling SIGINT got SIGTERM";
  kill(handler, SIGKILL);
  waitpid(handler, nullptr, 0);
}

// Drop lets go of exactly those the other set holds, so a merge afterwards
// keeps each process once and a signal reaches only the rest.
TEST(HeldProcessesTest, DropLetsGoOfThoseHeldElsewhere) {
  const pid_t a = spawnShell("exec sleep 60"), b = spawnShell("exec sleep 60");
  ASSERT_TRUE(a > 0 && b > 0);
  HeldProcesses both, other, none;
  both.Add(a);
  both.Add(b);
  other.Add(b);
  both.Drop(none);
  EXPECT_EQ(both.pids(), (std::vector<int>{a, b}));
  both.Drop(other);
  EXPECT_EQ(both.pids(), std::vector<int>{a});
  both.Signal(SIGTERM);
  int status = 0;
  EXPECT_EQ(waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(Alive(b));
  kill(b, SIGKILL);
  waitpid(b, nullptr, 0);
}

}  // namespace
}  // namespace frelvo::run
