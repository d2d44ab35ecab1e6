// programExit: the waits of a crash loop, and what the observer logs and starts.
#include "watch/program_exit.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/log_text.h"
#include "tests/support/wait.h"

namespace frelvo::watch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each row: how long the program that just ended ran, and the wait before
// its next start.
TEST(RestartDelayTest, DoublesWhileEachStartCrashesAndResetsAfterALongRun) {
  struct Step {
    std::chrono::steady_clock::duration lived;
    milliseconds want;
  } steps[] = {
      {milliseconds(30), milliseconds(1000)},   {milliseconds(200), milliseconds(2000)},
      {milliseconds(4999), milliseconds(4000)}, {seconds(1), milliseconds(8000)},
      {seconds(0), milliseconds(16000)},        {seconds(0), milliseconds(30000)},
      {seconds(0), milliseconds(30000)},        {seconds(5), milliseconds(1000)},
      {seconds(1), milliseconds(2000)},         {seconds(600), milliseconds(1000)},
  };
  RestartDelay delay;
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(delay.Next(s.lived), s.want) << "step " << i++;
  }
}

// A follower that notes what it was told.
struct Noted final : CycleObserver {
  void OnBuildFailed(const std::string&) override { calls += "failed "; }
  void OnProgramStarted() override { calls += "started "; }
  void OnProgramEnded(const ProgramEnd&) override { calls += "ended "; }
  std::string calls;
};

TEST(ProgramExitWatchTest, ReportLogsOnlyAnEndOfItsOwn) {
  Noted next;
  testing::Capture err(2);
  {
    ProgramExitWatch watch(config::ProgramExit::kReport, &next, [](int) { FAIL(); });
    watch.OnProgramStarted();
    watch.OnProgramEnded({42, 2 << 8, false});   // exit status 2
    watch.OnProgramEnded({43, SIGKILL, false});  // killed
    watch.OnProgramEnded({44, 0, true});         // stopped by the tool: nothing
    watch.OnBuildFailed("x");
  }
  EXPECT_EQ(testing::MaskTimes(err.Stop()),
            "TS pid 42 ended: exit status 2\nTS pid 43 ended: signal: killed\n");
  EXPECT_EQ(next.calls, "started ended ended ended failed ");
}

// With restart the program is started again after the wait, and not at all
// when another program was started meanwhile.
TEST(ProgramExitWatchTest, RestartStartsAgainAfterTheWaitUnlessReplaced) {
  std::atomic<int> restarted{0};
  testing::Capture err(2);
  {
    ProgramExitWatch watch(config::ProgramExit::kRestart, nullptr,
                           [&restarted](int pid) { restarted = pid; });
    const auto t0 = std::chrono::steady_clock::now();
    watch.OnProgramStarted();
    watch.OnProgramEnded({42, 1 << 8, false});
    ASSERT_TRUE(testing::WaitFor([&] { return restarted == 42; }, seconds(5)));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, milliseconds(1000));
    EXPECT_LT(waited, milliseconds(3000));

    restarted = 0;
    watch.OnProgramStarted();
    watch.OnProgramEnded({43, 1 << 8, false});        // within 5 s: the wait is 2 s
    watch.OnProgramStarted();                         // a save's build started another one
    std::this_thread::sleep_for(milliseconds(2500));  // past the wait: nothing may come
    EXPECT_EQ(restarted, 0);
  }
  EXPECT_EQ(testing::MaskTimes(err.Stop()),
            "TS pid 42 ended: exit status 1; starting it again in 1s\n"
            "TS pid 43 ended: exit status 1; starting it again in 2s\n");
}

}  // namespace
}  // namespace frelvo::watch
