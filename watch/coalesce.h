// Coalescing: changes that come while a build runs fold into the least work
// that leaves the newest source running.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "watch/change_rules.h"
#include "watch/cycle.h"
#include "watch/source/event.h"

namespace frelvo::watch {

using Clock = std::chrono::steady_clock;

// When to start a build, end a running one and start a built program, over
// times given by the caller: the whole policy, free of threads.
//
// A change after a quiet moment starts a build at once. A change during a
// build makes it stale, and ending it early saves the rest of its time; but
// ending every stale build starves a steady stream of changes of programs.
// So a program must start within a limit of ref: the first change after a
// quiet moment (no build running, none due), or the start of a program while
// changes wait for the next. The limit is 1.5 build times (of the last
// successful build) once the changes are a stream: three saves or more
// (changes more than a settle time apart) since the quiet moment, or changes
// that have gone on for longer than a build. Before that it is two: a save
// and one more, such as a branch switch while the save builds, are no
// stream, and a build that began before the second must not give a program.
// A stale build is ended only while a build started next can still end
// within the limit; a stale result is dropped unless the changes are a
// stream whose limit is up (the next build starts at once, so dropping costs
// the last program nothing). The build after a stale one waits until the
// changes pause for a settle time (an eighth of a build time, at most 20 ms),
// so a burst gives one more build, not one per file; at the latest it starts
// when it must to end within the limit.
//
// A stale build kept for the limit would make the last change of a stream
// wait for it and one more build. So when the changes pause for longer than
// their recent spacings allow, the stream is taken to be over and such a
// build is ended after all, while the build after it can still end within
// three build times of ref: a stream that goes on after such a pause still
// gets its program. Each such mistake costs a program, and writers come late
// on a busy machine, so the pause must outlast the longest of the last
// eight spacings by an eighth of it or by as much as they differ, if more.
class Schedule {
 public:
  explicit Schedule(Clock::time_point start) : ref_(start), lastChange_(start) {}

  // A counted change at now; seenByBuild when the build in progress has not
  // started its process yet, so that it reads the change itself. True when
  // the build in progress is to be ended. A burst's change (a removal: no
  // editor saves by removing, a checkout or rm -r does, many files at once)
  // that comes after a quiet moment waits a settle time like a follow-up, so
  // that the writes of the same burst join its build.
  bool Changed(Clock::time_point now, bool seenByBuild, bool burst = false);
  bool building() const { return building_; }
  // When the next build is due: nullopt when none is, or while one runs.
  std::optional<Clock::time_point> NextStart() const;
  // When the changes will have paused long enough to end the stale build in
  // progress that the limit kept: nullopt when there is none to end.
  std::optional<Clock::time_point> PauseAt() const;
  // No change came since PauseAt said: true when the build in progress is to
  // be ended. Either way it is not asked again until the next change.
  bool Paused(Clock::time_point now);
  // A build started at now.
  void Started(Clock::time_point now);
  // The build started last ended at now. True when its program is to start
  // (outcome kOk and the result not stale, or stale but due by the limit).
  bool Ended(Clock::time_point now, Cycle::Built outcome);
  // The program of a build started at now. With changes waiting (a stream
  // goes on), the limit for the next program counts from here.
  void ProgramStarted(Clock::time_point now) {
    if (pending_) {
      ref_ = now;
    }
  }
  // How long changes closer together count as one save's.
  Clock::duration Settle() const { return settle(); }

 private:
  Clock::duration settle() const;
  // Whether the changes since the quiet moment are a stream, which the limit
  // must keep getting programs.
  bool stream() const;
  Clock::duration limit() const;
  Clock::duration pause() const;

  Clock::duration buildTime_{0};  // of the last successful build; 0 before one
  Clock::time_point ref_;
  Clock::time_point lastChange_;
  Clock::time_point startedAt_;
  // The last spacings (between changes more than a settle time apart) since
  // the quiet moment, the newest at (recentCount_ - 1) % kRecent.
  static constexpr int kRecent = 8;
  std::array<Clock::duration, kRecent> recent_{};
  int recentCount_ = 0;
  int saves_ = 0;                 // changes more than a settle time apart since the quiet moment
  Clock::time_point quietEnded_;  // the first change after the quiet moment
  bool pauseAsked_ = false;       // Paused has weighed the changes since the last one
  bool pending_ = false;          // changes that no build started since has seen
  bool followUp_ = false;         // pending_ came while a build ran: settle first
  bool building_ = false;
  bool endAsked_ = false;  // the build in progress was asked to end
};

// Waits for the cycle's builds on a thread of its own, so that the loop goes
// on reading changes (and logging them) while a build runs, and hands each
// counted change to the Schedule. Only a quiet save's build is started on the
// loop's thread; the others start on this one. A build it ends logs "build superseded by
// newer changes" in place of "BuildCode failed: …"; so does one whose result
// it drops.
class Coalescer {
 public:
  explicit Coalescer(Cycle& cycle) : cycle_(cycle), schedule_(Clock::now()) {}
  ~Coalescer();  // stops the thread after the cycle it is in
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // The first cycle, on the calling thread, before Start: it gives the first
  // build time. Prints and logs exactly what Cycle::RebuildAndRestart does.
  void First();
  // Starts the thread that runs the later builds.
  void Start();
  // The source of the changes, asked on the loop's thread, when a quiet
  // save starts its build, which changes it already holds: those were made
  // before the build's process started, so the build reads them too, and
  // they leave it as fresh as it is. Without one, only the changes that
  // come before the process starts are.
  void SetSource(EventSource* source);
  // A counted change that needs work, from the loop's thread. The first
  // after a quiet moment that needs a build starts its build's process right
  // here, so that the wake-up of the builds' thread, which waits for it,
  // costs the save nothing; else it returns at once.
  //
  // A change that needs less than a build waits a settle time, for a
  // change of the same save that needs more, and is then done on the
  // builds' thread, once no build runs or is due: the strongest work the
  // changes since need. A build whose program starts after such a change
  // covers it, and so does a build that fails; one whose result is dropped
  // leaves it to the build after it. A burst's build (see Schedule::Changed)
  // starts on the builds' thread once the changes pause.
  void Changed(Work work = Work::kBuild, bool burst = false);
  // Waits until no build runs and none is due.
  void Drain();
  // Whether no build runs and none is due now: a change seen now opens the
  // next cycle rather than joining one.
  bool Idle();

 private:
  void work();
  // Ends the cycle of a build that returned outcome: takes lock (released on
  // entry) and returns with it held.
  void finish(std::unique_lock<std::mutex>& lock, Cycle::Built outcome);
  void watchPauses();
  // Runs light_ when it is due and no build runs or is due: true when it
  // ran (lock held again) or when it waited, false when there is nothing to do.
  bool runLight(std::unique_lock<std::mutex>& lock);

  Cycle& cycle_;
  std::mutex mu_;  // guards schedule_, busy_ and stop_; taken before the cycle's lock, never after
  std::condition_variable cv_;
  Schedule schedule_;
  bool busy_ = false;   // from a build's start until its program has started or been dropped
  bool begun_ = false;  // Changed began a build; the thread is to finish it
  EventSource* source_ = nullptr;
  // The changes the source held when a quiet save started its build: those
  // taken after heldFrom_ and up to heldUntil_.
  uint64_t heldFrom_ = 0, heldUntil_ = 0;
  bool stop_ = false;
  // The strongest work pending that needs no build, its last change at
  // lightLast_, due at lightAt_ (a settle time after its first).
  std::optional<Work> light_;
  Clock::time_point lightLast_, lightAt_;
  std::thread worker_;
  std::thread pauser_;  // ends a kept stale build when the changes pause
};

}  // namespace frelvo::watch
