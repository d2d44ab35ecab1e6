// Tests of the registry of started children and the reaping of adopted orphans.
#include "run/children.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "run/exec.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace frelvo::run {
namespace {

using frelvo::testing::Alive;
using frelvo::testing::ReadFile;
using frelvo::testing::TempDir;
using frelvo::testing::WaitFor;
using namespace std::chrono_literals;

// Runs a shell line to its end through the build's spawn: its error text.
std::string runToEnd(const std::string& line) {
  auto [child, err] = startCombined({"/bin/sh", "-c", line});
  if (err) {
    return err.text();
  }
  std::string output;
  return child.Await(output).text();
}

// The children of this process that have not been reaped, zombies included.
size_t childrenLeft() {
  return ChildrenOf(getpid()).size();
}

// Known children end in a stream while orphans end around them and a
// thread reaps orphans as fast as it can: every known child's status still
// reaches its owner, and no orphan is left a zombie.
TEST(ChildrenTest, TheReaperOfOrphansNeverTakesAKnownChildsEnd) {
  ASSERT_TRUE(AdoptOrphans());
  std::atomic<bool> done = false;
  std::thread reaper([&done] {
    while (!done) {
      ReapOrphans();
      std::this_thread::sleep_for(50us);
    }
  });
  // Each run leaves two quick orphans behind.
  std::thread orphans([&done] {
    while (!done) {
      EXPECT_EQ(runToEnd("/bin/true & /bin/true & exit 0"), "");
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(runToEnd("exit 7"), "exit status 7") << "run " << i;
  }
  done = true;
  orphans.join();
  reaper.join();
  EXPECT_TRUE(WaitFor(
      [] {
        ReapOrphans();
        return childrenLeft() == 0;
      },
      5s))
      << childrenLeft() << " children left";
}

// A daemon that forked twice is adopted: it is held with what it started,
// ends at the signal sent through the hold, and is reaped by id. Its
// ancestor is started from a thread that outlives the hold, as the loop's
// builds and programs are, so the orphan must be found where the kernel
// puts it and not only among that thread's children.
TEST(ChildrenTest, ADoubleForkedDaemonIsHeldSignalledAndReaped) {
  ASSERT_TRUE(AdoptOrphans());
  TempDir dir;
  const std::string pidFile = dir.path() + "/daemon";
  std::promise<std::string> ran;
  std::atomic<bool> done = false;
  std::thread starter([&] {
    ran.set_value(
        runToEnd("(setsid /bin/sh -c '/bin/sleep 1777301 & wait' </dev/null >/dev/null 2>&1 &"
                 " echo $! > " +
                 pidFile + ") &"));
    while (!done) {
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      thread.join();
    }
  } join{done, starter};
  ASSERT_EQ(ran.get_future().get(), "");
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(pidFile).empty(); }, 5s));
  const int daemon = std::stoi(ReadFile(pidFile));
  HeldProcesses held;
  ASSERT_TRUE(WaitFor(
      [&] {
        held = HoldOrphans();
        return held.pids().size() == 2;  // the daemon's shell and its sleep
      },
      5s));
  EXPECT_EQ(held.pids()[0], daemon);
  held.Signal(SIGTERM);
  EXPECT_TRUE(held.AwaitEnd(std::chrono::steady_clock::now() + 5s));
  for (int pid : held.pids()) {
    EXPECT_FALSE(Alive(pid)) << pid;
  }
  EXPECT_TRUE(WaitFor(
      [] {
        ReapOrphans();
        return childrenLeft() == 0;
      },
      5s));
}

}  // namespace
}  // namespace frelvo::run
