// Tests of coalescing: the schedule driven in made-up time through bursts,
// streams and single saves, and the loop with the Coalescer over fake builds.
#include "watch/coalesce.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/log_text.h"
#include "watch/loop.h"

namespace frelvo::watch {
namespace {

using std::chrono::milliseconds;
using Built = Cycle::Built;

// ---------------------------------------------------------------------------
// The schedule in made-up time

struct Program {
  Clock::time_point at;
  int version;              // how many of the changes its build saw
  Clock::time_point began;  // its build's start
};

struct Outcome {
  int builds = 0;   // after the first
  int ended = 0;    // asked to end while they ran
  int dropped = 0;  // ran to their end, result stale and dropped
  int paused = 0;   // ended when the changes paused
  std::vector<Program> programs;
  Clock::time_point firstChange, lastChange;
};

// A build that is asked to end takes this long to go.
constexpr milliseconds kEndDelay(2);

// Drives a Schedule the way the Coalescer does: after a first build of
// buildTime, changes come at the given offsets (after 10 s of quiet), the
// first removals of them removals; each build takes buildTime (or the next
// of durations, in turn, on a machine whose builds vary) unless it is asked
// to end, and its program starts the moment it ends.
Outcome simulate(Clock::duration buildTime, const std::vector<Clock::duration>& changes,
                 size_t removals = 0, const std::vector<Clock::duration>& durations = {}) {
  const Clock::time_point t0{};
  Schedule schedule(t0);
  schedule.Started(t0);
  EXPECT_TRUE(schedule.Ended(t0 + buildTime, Built::kOk));
  schedule.ProgramStarted(t0 + buildTime);
  const Clock::time_point base = t0 + buildTime + std::chrono::seconds(10);

  Outcome run;
  run.firstChange = base + changes.front();
  run.lastChange = base + changes.back();
  struct Building {
    Clock::time_point end;
    int version;
    bool ended;
    Clock::time_point began;
  };
  std::optional<Building> building;
  size_t next = 0;
  Clock::time_point now = base;
  for (;;) {
    // The earliest of: the build's end, the next change, the next start.
    std::optional<Clock::time_point> change;
    if (next < changes.size()) {
      change = base + changes[next];
    }
    std::optional<Clock::time_point> start;
    if (!building) {
      start = schedule.NextStart();
      if (start) {
        start = std::max(*start, now);
      }
    }
    std::optional<Clock::time_point> pause = building ? schedule.PauseAt() : std::nullopt;
    if (pause && (!change || *pause < *change) && *pause < building->end) {
      now = std::max(*pause, now);
      if (schedule.Paused(now) && !building->ended) {
        building->ended = true;
        building->end = std::min(building->end, now + kEndDelay);
        ++run.paused;
      }
    } else if (building && (!change || building->end <= *change)) {
      now = building->end;
      bool restart = schedule.Ended(now, building->ended ? Built::kSuperseded : Built::kOk);
      if (restart) {
        run.programs.push_back({now, building->version, building->began});
        schedule.ProgramStarted(now);
      } else if (!building->ended) {
        ++run.dropped;
      }
      building.reset();
    } else if (change && (!start || *change <= *start)) {
      now = *change;
      const bool removal = next < removals;
      ++next;
      if (schedule.Changed(now, false, removal)) {
        EXPECT_TRUE(building) << "asked to end a build when none runs";
        if (building && !building->ended) {
          building->ended = true;
          building->end = std::min(building->end, now + kEndDelay);
          ++run.ended;
        }
      }
    } else if (start) {
      now = *start;
      schedule.Started(now);
      const Clock::duration takes =
          durations.empty() ? buildTime : durations[run.builds % durations.size()];
      ++run.builds;
      building = Building{now + takes, static_cast<int>(next), false, now};
    } else {
      return run;
    }
  }
}

std::vector<Clock::duration> evenly(int count, Clock::duration every, Clock::duration offset = {}) {
  std::vector<Clock::duration> at;
  for (int i = 0; i < count; ++i) {
    at.push_back(offset + every * i);
  }
  return at;
}

double inBuilds(Clock::duration d, Clock::duration buildTime) {
  return std::chrono::duration<double>(d) / std::chrono::duration<double>(buildTime);
}

// The longest time, in build times, from the first change to the last in
// which no program started.
double longestWithoutAProgram(const Outcome& run, Clock::duration buildTime) {
  Clock::duration longest{};
  Clock::time_point last = run.firstChange;
  for (const Program& p : run.programs) {
    if (p.at <= run.lastChange) {
      longest = std::max(longest, p.at - last);
      last = p.at;
    }
  }
  return inBuilds(std::max(longest, run.lastChange - last), buildTime);
}

// 50 writes within 20 ms: one build that is ended at the second write, one
// more after the burst, one program, and that from the final sources.
TEST(ScheduleTest, BurstIsOneMoreBuildAndOneRestart) {
  for (milliseconds buildTime : {milliseconds(40), milliseconds(300), milliseconds(3000)}) {
    SCOPED_TRACE(buildTime.count());
    // 50 files, each truncated and written: 100 changes in 20 ms.
    Outcome run = simulate(buildTime, evenly(100, std::chrono::microseconds(200)));
    EXPECT_EQ(run.builds, 2);
    EXPECT_EQ(run.ended, 1);
    EXPECT_EQ(run.dropped, 0);
    ASSERT_EQ(run.programs.size(), 1u);
    EXPECT_EQ(run.programs[0].version, 100);
    EXPECT_LE(inBuilds(run.programs[0].at - run.lastChange, buildTime), 1.3);
  }
}

// The same burst soon after a save's program started (a branch switch right
// after a save): still one restart, from the final sources, never a program
// built from half-old ones.
TEST(ScheduleTest, BurstSoonAfterARestartIsOneRestart) {
  for (milliseconds buildTime : {milliseconds(500), milliseconds(1000)}) {
    for (milliseconds after : {milliseconds(200), milliseconds(400), milliseconds(800)}) {
      SCOPED_TRACE(std::to_string(buildTime.count()) + " ms builds, burst " +
                   std::to_string(after.count()) + " ms after the restart");
      // The save's program starts one build time after it.
      std::vector<Clock::duration> at = {Clock::duration::zero()};
      for (Clock::duration d : evenly(100, std::chrono::microseconds(200), buildTime + after)) {
        at.push_back(d);
      }
      Outcome run = simulate(buildTime, at);
      ASSERT_EQ(run.programs.size(), 2u);
      EXPECT_EQ(run.programs[0].version, 1);
      EXPECT_EQ(run.programs[1].version, 101) << "a program from a mix of old and new sources";
      EXPECT_LE(run.builds, 3) << "the save's build and at most two for the burst";
      EXPECT_LE(inBuilds(run.programs[1].at - run.lastChange, buildTime), 1.3);
    }
  }
}

// A checkout that removes files before it writes the others: the first
// removal waits a settle time, the writes join it, and the whole checkout is
// one build, never ended. A removal alone is built a settle time after it.
TEST(ScheduleTest, BurstLedByARemovalIsOneBuild) {
  for (milliseconds buildTime : {milliseconds(40), milliseconds(300), milliseconds(3000)}) {
    SCOPED_TRACE(buildTime.count());
    const Clock::duration settle = std::min<Clock::duration>(milliseconds(20), buildTime / 8);
    // 30 files removed, 20 written (each truncated and written) and main.go: 71 changes in 7 ms.
    Outcome run = simulate(buildTime, evenly(71, std::chrono::microseconds(100)), 30);
    EXPECT_EQ(run.builds, 1);
    EXPECT_EQ(run.ended, 0);
    EXPECT_EQ(run.dropped, 0);
    ASSERT_EQ(run.programs.size(), 1u);
    EXPECT_EQ(run.programs[0].version, 71);
    EXPECT_EQ(run.programs[0].at, run.lastChange + settle + buildTime);

    run = simulate(buildTime, {milliseconds(0)}, 1);
    EXPECT_EQ(run.builds, 1);
    ASSERT_EQ(run.programs.size(), 1u);
    EXPECT_EQ(run.programs[0].at, run.lastChange + settle + buildTime);
  }
}

// How many of changes (offsets from the first) came before t: all that a
// build started at t sees.
int changesBefore(const Outcome& run, const std::vector<Clock::duration>& changes,
                  Clock::time_point t) {
  const Clock::time_point base = run.firstChange - changes.front();
  return static_cast<int>(std::count_if(changes.begin(), changes.end(),
                                        [&](Clock::duration d) { return base + d < t; }));
}

// A program never comes from a build that began before a change it should
// have seen when the changes are no stream: a save and then a burst (a branch
// switch) at any point of the save's build or after it, or a save and one
// more, however far apart. Every program holds all changes made before it
// started. A burst still going at the end of the save's build runs past the
// time the next build must start to end within the limit: that is the
// limit's case, as in a stream.
TEST(ScheduleTest, NoProgramFromABuildThatBeganBeforeAChange) {
  const Clock::duration burstLength = std::chrono::microseconds(200) * 100;
  for (milliseconds buildTime :
       {milliseconds(40), milliseconds(150), milliseconds(500), milliseconds(3000)}) {
    for (int percent = 5; percent <= 200; percent += 5) {
      const Clock::duration later = buildTime * percent / 100;
      std::vector<Clock::duration> burst = {Clock::duration::zero()};
      for (Clock::duration d : evenly(100, std::chrono::microseconds(200), later)) {
        burst.push_back(d);
      }
      const bool straddles = later < buildTime && later + burstLength > buildTime;
      using Case = std::pair<const char*, std::vector<Clock::duration>>;
      for (const auto& [name, changes] :
           {Case{"a burst", burst}, Case{"one more save", {Clock::duration::zero(), later}}}) {
        if (straddles && changes.size() > 2) {
          continue;
        }
        SCOPED_TRACE(std::to_string(buildTime.count()) + " ms builds, a save and " + name + " " +
                     std::to_string(percent) + "% of a build after it");
        Outcome run = simulate(buildTime, changes);
        ASSERT_FALSE(run.programs.empty());
        for (const Program& p : run.programs) {
          EXPECT_EQ(p.version, changesBefore(run, changes, p.at))
              << "a program from a build that began before a change";
        }
        EXPECT_EQ(run.programs.back().version, static_cast<int>(changes.size()));
        EXPECT_LE(run.builds, 3) << "the save's build and at most two more";
        EXPECT_LE(inBuilds(run.programs.back().at - run.lastChange, buildTime), 1.3);
      }
    }
  }
}

// In a real stream the limit does start programs from builds that began
// before the newest change, or none would start until the stream ended; and
// only once the changes are a stream, from the third save on.
TEST(ScheduleTest, AStreamsLimitStartsProgramsFromOlderBuilds) {
  for (milliseconds buildTime : {milliseconds(150), milliseconds(500), milliseconds(900)}) {
    SCOPED_TRACE(buildTime.count());
    const std::vector<Clock::duration> changes = evenly(100, milliseconds(100));
    Outcome run = simulate(buildTime, changes);
    int older = 0;
    for (const Program& p : run.programs) {
      const int before = changesBefore(run, changes, p.at);
      if (p.version < before) {
        ++older;
        EXPECT_GE(before, 3) << "an older build's program before the changes were a stream";
      }
    }
    EXPECT_GT(older, 0);
    EXPECT_EQ(run.programs.back().version, 100);
  }
}

// A file written every millisecond for seconds is one save by the count,
// its writes never a settle time apart; it is a stream all the same, and
// programs keep starting.
TEST(ScheduleTest, WritesCloserThanASettleTimeForLongAreAStream) {
  for (milliseconds buildTime : {milliseconds(40), milliseconds(500), milliseconds(3000)}) {
    SCOPED_TRACE(buildTime.count());
    const std::vector<Clock::duration> changes = evenly(5000, milliseconds(1));
    Outcome run = simulate(buildTime, changes);
    EXPECT_LE(longestWithoutAProgram(run, buildTime), 2.0);
    EXPECT_EQ(run.programs.back().version, 5000);
  }
}

// One write after a quiet moment builds at once: no settle time before it.
TEST(ScheduleTest, SingleSaveBuildsAtOnce) {
  const milliseconds buildTime(500);
  Outcome run = simulate(buildTime, {milliseconds(0)});
  EXPECT_EQ(run.builds, 1);
  ASSERT_EQ(run.programs.size(), 1u);
  EXPECT_EQ(run.programs[0].at, run.lastChange + buildTime);
  EXPECT_EQ(run.programs[0].version, 1);
}

// Saves further apart than a build each get their own build, none ended.
TEST(ScheduleTest, SavesFartherApartThanABuildEachBuildOnce) {
  const milliseconds buildTime(200);
  Outcome run = simulate(buildTime, evenly(5, milliseconds(1000)));
  EXPECT_EQ(run.builds, 5);
  EXPECT_EQ(run.ended, 0);
  ASSERT_EQ(run.programs.size(), 5u);
  for (size_t i = 0; i < run.programs.size(); ++i) {
    EXPECT_EQ(run.programs[i].version, static_cast<int>(i) + 1);
  }
}

// A write every 100 ms for 10 s: programs keep starting, at most two build
// times apart (from the stream's start on), and the final program holds the
// final sources. Each phase of the stream against the builds is tried.
TEST(ScheduleTest, SteadyStreamNeverStarves) {
  for (milliseconds buildTime : {milliseconds(150), milliseconds(500), milliseconds(900)}) {
    // Streams of different lengths end at every point of the builds' rhythm.
    int paused = 0;
    for (int writes = 90; writes <= 120; ++writes) {
      SCOPED_TRACE(std::to_string(buildTime.count()) + " ms build, " + std::to_string(writes) +
                   " writes");
      Outcome run = simulate(buildTime, evenly(writes, milliseconds(100)));
      ASSERT_FALSE(run.programs.empty());
      EXPECT_LE(longestWithoutAProgram(run, buildTime), 2.0);
      EXPECT_EQ(run.programs.back().version, writes);
      // A build kept for the limit is ended once the writes stop for an
      // eighth more than their spacing: the last write waits for that pause
      // and one build, not for the kept build and one more.
      const Clock::duration pause = std::chrono::microseconds(112500);
      const Clock::duration settle = std::min<Clock::duration>(milliseconds(20), buildTime / 8);
      EXPECT_LE(run.programs.back().at - run.lastChange, pause + settle + kEndDelay + buildTime);
      paused += run.paused;
    }
    if (buildTime >= milliseconds(500)) {
      EXPECT_GT(paused, 0) << "no kept build was ended at the stream's end";
    }
  }
}

// On a loaded machine builds vary, so a kept build may run on past the time
// the last one took: at the stream's end it is ended all the same, for its
// program would be stale and the final build would wait for it. The final
// build starts within the pause (or a settle time) of the last write.
TEST(ScheduleTest, StreamsEndDoesNotWaitForASlowKeptBuild) {
  for (milliseconds buildTime : {milliseconds(150), milliseconds(500), milliseconds(900)}) {
    std::vector<Clock::duration> durations;
    for (int percent : {100, 125, 90, 130, 80, 115}) {
      durations.push_back(buildTime * percent / 100);
    }
    for (int writes = 90; writes <= 120; ++writes) {
      SCOPED_TRACE(std::to_string(buildTime.count()) + " ms build, " + std::to_string(writes) +
                   " writes");
      Outcome run = simulate(buildTime, evenly(writes, milliseconds(100)), 0, durations);
      ASSERT_FALSE(run.programs.empty());
      EXPECT_EQ(run.programs.back().version, writes);
      const Clock::duration pause = std::chrono::microseconds(112500);
      const Clock::duration settle = std::min<Clock::duration>(milliseconds(20), buildTime / 8);
      EXPECT_LE(run.programs.back().began - run.lastChange, std::max(pause + kEndDelay, settle));
    }
  }
}

// On a busy machine a writer wakes late, so a stream's spacings vary: a
// write up to 15 ms late after one on time is no pause, and the kept build
// it would end is the stream's next program.
TEST(ScheduleTest, LateWritesOfAStreamAreNoPause) {
  const int lateMs[] = {0, 9, 0, 14, 3, 0, 12, 1, 15, 0, 6, 0};
  for (milliseconds buildTime : {milliseconds(300), milliseconds(500), milliseconds(900)}) {
    for (int writes = 90; writes <= 100; ++writes) {
      SCOPED_TRACE(std::to_string(buildTime.count()) + " ms build, " + std::to_string(writes) +
                   " writes");
      std::vector<Clock::duration> changes;
      for (int i = 0; i < writes; ++i) {
        changes.push_back(milliseconds(100 * i + lateMs[i % std::size(lateMs)]));
      }
      Outcome run = simulate(buildTime, changes);
      ASSERT_FALSE(run.programs.empty());
      EXPECT_LE(longestWithoutAProgram(run, buildTime), 2.0);
      EXPECT_LE(run.paused, 1) << "a late write taken for the stream's end";
      EXPECT_EQ(run.programs.back().version, writes);
    }
  }
}

// A stream that pauses now and then and goes on, its pauses longer than
// any of the spacings before them: each build ended at a pause costs a
// program, but one still starts within three build times.
TEST(ScheduleTest, PausesThatWereNotTheEnd) {
  const milliseconds buildTime(500);
  for (int every = 9; every <= 16; ++every) {
    SCOPED_TRACE("a longer gap after every " + std::to_string(every) + " writes");
    std::vector<Clock::duration> changes;
    Clock::duration at{};
    for (int i = 0; i < 100; ++i) {
      changes.push_back(at);
      at += milliseconds(i % every == every - 1 ? 160 : 100);
    }
    Outcome run = simulate(buildTime, changes);
    EXPECT_GT(run.paused, 0);
    Clock::time_point last = run.firstChange;
    for (const Program& p : run.programs) {
      EXPECT_LE(inBuilds(p.at - last, buildTime), 3.0);
      last = p.at;
    }
    EXPECT_LE(inBuilds(run.lastChange - last, buildTime), 3.0);
    EXPECT_EQ(run.programs.back().version, 100);
  }
}

// A change that the build in progress will still read (its process has not
// started) makes it no staler: nothing is ended and no build follows.
TEST(ScheduleTest, ChangeBeforeTheSpawnIsInTheBuild) {
  Clock::time_point t{};
  Schedule schedule(t);
  schedule.Started(t);
  ASSERT_TRUE(schedule.Ended(t += milliseconds(500), Built::kOk));
  schedule.ProgramStarted(t);
  t += std::chrono::seconds(5);
  EXPECT_FALSE(schedule.Changed(t, false));
  schedule.Started(t);
  EXPECT_FALSE(schedule.Changed(t += milliseconds(1), true));
  EXPECT_TRUE(schedule.Ended(t += milliseconds(500), Built::kOk));
  EXPECT_FALSE(schedule.NextStart());
}

// Before any build succeeded there is no build time to weigh: nothing is
// ended, and changes during a build give one build after it.
TEST(ScheduleTest, NoBuildTimeYetEndsNothing) {
  Schedule schedule(Clock::time_point{});
  Clock::time_point t{};
  schedule.Started(t);
  EXPECT_FALSE(schedule.Ended(t += milliseconds(100), Built::kFailed));
  EXPECT_FALSE(schedule.Changed(t += milliseconds(1), false));
  ASSERT_TRUE(schedule.NextStart());
  schedule.Started(t);
  EXPECT_FALSE(schedule.Changed(t += milliseconds(1), false));
  EXPECT_FALSE(schedule.Changed(t += milliseconds(1), false));
  EXPECT_FALSE(schedule.NextStart()) << "none while one runs";
  EXPECT_FALSE(schedule.Ended(t += milliseconds(100), Built::kFailed));
  ASSERT_TRUE(schedule.NextStart());
  EXPECT_LE(*schedule.NextStart(), t);
}

// ---------------------------------------------------------------------------
// The loop with the Coalescer over fake builds

using Calls = std::vector<std::string>;

// One lock for everything the fakes note, and the condition the test waits on.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  Calls calls;
  int builds = 0;
  bool ending = false;     // the build in progress got SIGTERM
  int entered = 0;         // Build calls, spawned or not
  bool holdSpawn = false;  // Build waits before its spawn while this holds
  void note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    cv.notify_all();
  }
};

class FixedSettings final : public config::Settings {
 public:
  std::string GetBuildCmd() override { return "build"; }
  std::string GetRunCmd() override { return "run"; }
  std::string GetProjectDir() override { return "."; }
  std::vector<std::string> GetExcludeDirs() override { return {}; }
  std::optional<config::ChangeKeys> GetChangeKeys() override {
    config::ChangeKeys keys;
    keys.restartFiles.push_back(filter::Glob::Compile("*.html").first);
    return keys;
  }
};

// A build "runs" for buildTime, or until its id gets SIGTERM, when it fails
// as a killed build would. Build n has id 1000 + n, program n id 2000 + n.
class TimedStarter final : public ProcessStarter {
 public:
  TimedStarter(Shared& s, milliseconds buildTime) : s_(s), buildTime_(buildTime) {}
  platform::Error Build(const std::string&, run::PublishedPid build) override {
    int n;
    {
      std::unique_lock lock(s_.mu);
      ++s_.entered;
      s_.cv.notify_all();
      s_.cv.wait(lock, [this] { return !s_.holdSpawn; });
      n = s_.builds + 1;
    }
    {
      auto lock = build.Lock();
      build.Spawned(1000 + n);
    }
    {
      std::lock_guard lock(s_.mu);
      s_.builds = n;
      s_.ending = false;
      s_.calls.push_back("build " + std::to_string(n));
      s_.cv.notify_all();
    }
    bool ended;
    {
      std::unique_lock lock(s_.mu);
      ended = s_.cv.wait_for(lock, buildTime_, [this] { return s_.ending; });
    }
    build.Withdraw();
    return ended ? platform::Error::New("CombinedOutput failed: signal: terminated; output: \n")
                 : platform::Error();
  }
  std::pair<int, platform::Error> Start(const std::string&) override {
    std::lock_guard lock(s_.mu);
    s_.calls.push_back("start " + std::to_string(2000 + s_.builds));
    s_.cv.notify_all();
    return {2000 + s_.builds, platform::Error()};
  }

 private:
  Shared& s_;
  milliseconds buildTime_;
};

class NotingSignaller final : public ProcessSignaller {
 public:
  explicit NotingSignaller(Shared& s) : s_(s) {}
  platform::Error Signal(int pid, int sig) override {
    EXPECT_GT(pid, 0);
    std::lock_guard lock(s_.mu);
    s_.calls.push_back("signal " + std::to_string(pid) + " " + sigabbrev_np(sig));
    if (sig == SIGTERM && pid == 1000 + s_.builds) {
      s_.ending = true;
    }
    s_.cv.notify_all();
    return platform::Error();
  }
  bool Reap(int) override { return true; }

 private:
  Shared& s_;
};

// Hands out writes; before each, runs its step (a wait for the fakes, or a
// pause), then kClosed.
class ScriptedSource final : public EventSource {
 public:
  struct Step {
    std::string name;
    std::function<void()> before;
  };
  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  std::function<void()> atEnd;  // after the last step's item
  bool holdsAll = false;        // every change is held from the start, as one scan's are
  uint64_t Taken() const override { return taken_; }
  uint64_t Held() override { return holdsAll ? taken_ + steps_.size() : taken_; }
  Item Next() override {
    if (steps_.empty()) {
      if (atEnd) {
        std::exchange(atEnd, nullptr)();
      }
      return Item{};
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    ++taken_;
    if (step.before) {
      step.before();
    }
    Item item;
    item.kind = Item::Kind::kEvent;
    item.event = Event{step.name, kWrite};
    return item;
  }

 private:
  std::deque<Step> steps_;
  uint64_t taken_ = 0;
};

class NoWatches final : public WatchControl {
 public:
  platform::Error Add(std::string_view) override { return {}; }
  platform::Error Remove(std::string_view) override { return {}; }
};

class CoalescingLoopTest : public ::testing::Test {
 protected:
  // The first cycle, then the loop over steps until every change is built.
  // Returns standard error, times masked.
  std::string run(std::vector<ScriptedSource::Step> steps, std::function<void()> atEnd = nullptr,
                  const ChangeRules& rules = ChangeRules(), bool holdsAll = false) {
    testing::Capture out(STDOUT_FILENO);
    testing::Capture err(STDERR_FILENO);
    {
      Coalescer coalescer(cycle_);
      coalescer.First();
      coalescer.Start();
      ScriptedSource source(std::move(steps));
      source.atEnd = std::move(atEnd);
      source.holdsAll = holdsAll;
      coalescer.SetSource(&source);
      NoWatches watches;
      RunEventLoop(
          source, watches, [&coalescer](Work work) { coalescer.Changed(work); }, rules);
      coalescer.Drain();
    }
    out.Stop();
    return testing::MaskTimes(err.Stop());
  }

  // A step that waits until build n has started.
  std::function<void()> afterBuildStarts(int n) {
    return [this, n] {
      std::unique_lock lock(s_.mu);
      s_.cv.wait(lock, [&] { return s_.builds >= n; });
    };
  }

  Shared s_;
  FixedSettings settings_;
  TimedStarter starter_{s_, milliseconds(300)};
  NotingSignaller signaller_{s_};
  Cycle cycle_{settings_, starter_, signaller_};
};

std::string modified(const std::string& name) {
  return "TS modified file: " + name + "\n";
}

// The burst: the second write ends the build the first one started, the
// rest wait with it for the pause, and one build then gives one restart.
TEST_F(CoalescingLoopTest, BurstEndsTheStaleBuildAndBuildsOnceMore) {
  std::vector<ScriptedSource::Step> steps = {{"./f0.go", nullptr}};
  std::string want = modified("./f0.go");
  for (int i = 1; i < 50; ++i) {
    std::string name = "./f" + std::to_string(i) + ".go";
    steps.push_back({name, i == 1 ? afterBuildStarts(2) : nullptr});
    want += modified(name);
  }
  std::string err = run(std::move(steps));
  // The loop's lines come in the order of the writes; the superseded line
  // comes once, wherever the build thread got to write it.
  const std::string superseded = std::string("TS ") + kSupersededLine + "\n";
  ASSERT_EQ(testing::Count(err, superseded), 1) << err;
  err.erase(err.find(superseded), superseded.size());
  EXPECT_EQ(err, want);
  EXPECT_EQ(s_.calls, (Calls{"build 1", "start 2001", "build 2", "signal 1002 TERM", "build 3",
                             "signal 2001 INT", "start 2003"}));
}

// The same burst held by the source when the first write started its build
// (one scan's changes, a queue read at once): all of it was made before the
// build's process started, so that build is the only one.
TEST_F(CoalescingLoopTest, BurstHeldByTheSourceIsOneBuild) {
  std::vector<ScriptedSource::Step> steps = {{"./f0.go", nullptr}};
  std::string want = modified("./f0.go");
  for (int i = 1; i < 50; ++i) {
    std::string name = "./f" + std::to_string(i) + ".go";
    steps.push_back({name, i == 1 ? afterBuildStarts(2) : nullptr});
    want += modified(name);
  }
  EXPECT_EQ(run(std::move(steps), nullptr, ChangeRules(), true), want);
  EXPECT_EQ(s_.calls, (Calls{"build 1", "start 2001", "build 2", "signal 2001 INT", "start 2002"}));
}

// A branch switch late in a save's build, past the point where ending it
// left the next build time to end within 1.5 builds of the save: the save's
// build is ended all the same, for a program of it would hold half of the
// switch, and one build then gives one restart.
TEST_F(CoalescingLoopTest, BurstLateInASavesBuildEndsIt) {
  std::vector<ScriptedSource::Step> steps = {{"./main.go", nullptr}};
  const std::function<void()> late = [this] {
    afterBuildStarts(2)();
    std::this_thread::sleep_for(milliseconds(165));
  };
  for (int i = 0; i < 20; ++i) {
    steps.push_back({"./f" + std::to_string(i) + ".go", i == 0 ? late : nullptr});
  }
  std::string err = run(std::move(steps));
  EXPECT_EQ(testing::Count(err, kSupersededLine), 1) << err;
  EXPECT_EQ(s_.calls, (Calls{"build 1", "start 2001", "build 2", "signal 1002 TERM", "build 3",
                             "signal 2001 INT", "start 2003"}));
}

// Writes that come while the build is still on its way to its spawn are
// read by that build: nothing is ended and no build follows.
TEST_F(CoalescingLoopTest, BurstBeforeTheSpawnIsOneBuild) {
  auto hold = [this] {
    std::lock_guard lock(s_.mu);
    s_.holdSpawn = true;
  };
  auto waitEntered = [this] {
    std::unique_lock lock(s_.mu);
    s_.cv.wait(lock, [&] { return s_.entered >= 2; });
  };
  std::vector<ScriptedSource::Step> steps = {{"./f0.go", hold}};
  std::string want = modified("./f0.go");
  for (int i = 1; i < 50; ++i) {
    std::string name = "./f" + std::to_string(i) + ".go";
    steps.push_back({name, i == 1 ? std::function<void()>(waitEntered) : nullptr});
    want += modified(name);
  }
  std::string err = run(std::move(steps), [this] {
    std::lock_guard lock(s_.mu);
    s_.holdSpawn = false;
    s_.cv.notify_all();
  });
  EXPECT_EQ(err, want);
  EXPECT_EQ(s_.calls, (Calls{"build 1", "start 2001", "build 2", "signal 2001 INT", "start 2002"}));
}

// A template under restartFile alone is a restart without a build; with a Go
// file in the same burst, before or after it, it is one build and one restart.
class MixedBurstTest : public CoalescingLoopTest {
 protected:
  Calls burst(std::vector<ScriptedSource::Step> steps) {
    ChangeRules rules;
    rules.SetProject("/p", "/p", {});
    rules.Refresh(settings_);
    std::string err = run(std::move(steps), nullptr, rules);
    std::lock_guard lock(s_.mu);
    return s_.calls;
  }
};

TEST_F(MixedBurstTest, TemplateAloneRestartsWithoutABuild) {
  EXPECT_EQ(burst({{"./page.html", nullptr}}),
            (Calls{"build 1", "start 2001", "signal 2001 INT", "start 2001"}));
}

TEST_F(MixedBurstTest, TemplateThenGoFileIsOneBuildAndOneRestart) {
  EXPECT_EQ(burst({{"./page.html", nullptr}, {"./main.go", nullptr}}),
            (Calls{"build 1", "start 2001", "build 2", "signal 2001 INT", "start 2002"}));
}

TEST_F(MixedBurstTest, TemplateDuringTheBuildIsCoveredByItsRestart) {
  EXPECT_EQ(burst({{"./main.go", nullptr}, {"./page.html", afterBuildStarts(2)}}),
            (Calls{"build 1", "start 2001", "build 2", "signal 2001 INT", "start 2002"}));
}

// A single write after a quiet moment: one build at once, one restart, and
// the log as without coalescing.
TEST_F(CoalescingLoopTest, SingleSaveIsOneCycle) {
  std::string err = run({{"./main.go", nullptr}});
  EXPECT_EQ(err, modified("./main.go"));
  EXPECT_EQ(s_.calls, (Calls{"build 1", "start 2001", "build 2", "signal 2001 INT", "start 2002"}));
}

// A build that runs on through newer writes (past the time it could be
// ended in) gives its program, and the writes after it one more build.
TEST_F(CoalescingLoopTest, StreamKeepsStartingPrograms) {
  std::vector<ScriptedSource::Step> steps = {{"./a.go", nullptr}};
  auto pause = [] { std::this_thread::sleep_for(milliseconds(40)); };
  for (int i = 0; i < 40; ++i) {
    steps.push_back({"./a.go", pause});
  }
  std::string err = run(std::move(steps));
  EXPECT_EQ(testing::Count(err, "TS modified file: ./a.go\n"), 41);
  std::lock_guard lock(s_.mu);
  int starts = 0, ended = 0;
  for (const std::string& call : s_.calls) {
    starts += call.rfind("start ", 0) == 0;
    ended += call.find(" TERM") != std::string::npos;
  }
  // 1.6 s of writes with a 300 ms build: programs keep coming.
  EXPECT_GE(starts, 3) << ::testing::PrintToString(s_.calls);
  EXPECT_GE(ended, 1) << ::testing::PrintToString(s_.calls);
  // Each build either started its program or says why not, in one line.
  EXPECT_EQ(testing::Count(err, kSupersededLine) + starts, s_.builds) << err;
  EXPECT_EQ(testing::Count(err, "BuildCode failed"), 0) << err;
  // The last program comes from the last build, which saw the last write.
  EXPECT_EQ(s_.calls.back(), "start " + std::to_string(2000 + s_.builds));
}

// Notes the thread each half of a build runs on; builds take no time.
class SplitStarter final : public ProcessStarter {
 public:
  platform::Error Build(const std::string&, run::PublishedPid) override { return {}; }
  PendingBuild StartBuild(const std::string& cmd, run::PublishedPid build) override {
    {
      auto lock = build.Lock();
      build.Spawned(0);  // nothing is started: no pid to signal
    }
    std::lock_guard lock(mu);
    startedOn.push_back(std::this_thread::get_id());
    return {cmd, {}};
  }
  platform::Error FinishBuild(PendingBuild, run::PublishedPid) override {
    std::lock_guard lock(mu);
    finishedOn.push_back(std::this_thread::get_id());
    return {};
  }
  std::pair<int, platform::Error> Start(const std::string&) override { return {3000, {}}; }

  std::mutex mu;
  std::vector<std::thread::id> startedOn, finishedOn;
};

class NoSignals final : public ProcessSignaller {
 public:
  platform::Error Signal(int pid, int) override {
    EXPECT_GT(pid, 0);
    return {};
  }
  bool Reap(int) override { return true; }
};

// A save after a quiet moment starts its build's process on the caller's
// thread before Changed returns, so that no thread has to be woken first;
// the builds' thread waits for it.
TEST(CoalescerTest, QuietSaveStartsItsBuildOnTheLoopThread) {
  FixedSettings settings;
  SplitStarter starter;
  NoSignals signaller;
  Cycle cycle(settings, starter, signaller);
  testing::Capture out(STDOUT_FILENO);
  testing::Capture err(STDERR_FILENO);
  {
    Coalescer coalescer(cycle);
    coalescer.First();
    coalescer.Start();
    for (int save = 0; save < 3; ++save) {
      std::this_thread::sleep_for(milliseconds(20));  // longer than a build: quiet
      coalescer.Changed();
      {
        std::lock_guard lock(starter.mu);
        ASSERT_EQ(starter.startedOn.size(), static_cast<size_t>(save) + 2);
        EXPECT_EQ(starter.startedOn.back(), std::this_thread::get_id());
      }
      coalescer.Drain();
      std::lock_guard lock(starter.mu);
      ASSERT_EQ(starter.finishedOn.size(), static_cast<size_t>(save) + 2);
      EXPECT_NE(starter.finishedOn.back(), std::this_thread::get_id());
    }
  }
  out.Stop();
  EXPECT_EQ(testing::Count(err.Stop(), "BuildCode failed"), 0);
}

}  // namespace
}  // namespace frelvo::watch
