// The watch routine: the first cycle, the watcher, its registration and the event loop's thread.
#include "watch/watch.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "gitignore/gitignore.h"
#include "listen/listen.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/quote.h"
#include "platform/temp_dir.h"
#include "platform/terminal.h"
#include "run/children.h"
#include "run/run.h"
#include "termstyle/termstyle.h"
#include "watch/browser.h"
#include "watch/change_rules.h"
#include "watch/coalesce.h"
#include "watch/cycle.h"
#include "watch/loop.h"
#include "watch/program_exit.h"
#include "watch/registration.h"
#include "watch/sigchld.h"
#include "watch/sigterm.h"
#include "watch/source/poller.h"
#include "watch/source/watcher.h"
#include "watch/written_files.h"

namespace frelvo::watch {

namespace {

// The held sockets are made once, before the first build, and kept open for
// the tool's life; a later edit of the listen key changes nothing.
listen::Sockets openHeldSockets(const std::vector<std::string>& entries) {
  std::pair<listen::Sockets, platform::Error> opened = listen::Sockets::Open(entries);
  if (opened.second) {
    platform::Fatal(opened.second.text());
  }
  return std::move(opened.first);
}

StopPolicy stopPolicy(const config::StartKeys& keys) {
  StopPolicy stop;
  if (keys.stopSignal > 0) {
    stop.signal = keys.stopSignal;
  }
  stop.timeout = keys.stopTimeout;
  // Every process the program started goes with it: a run.sh that does not
  // exec its server, a helper in the background.
  stop.tree = true;
  return stop;
}

// A shell that cannot be started would fail every build the same way: it
// ends the tool before the first one.
void checkShell(const std::string& shell) {
  if (shell.empty()) {
    return;
  }
  if (auto err = run::FindProgram(shell)) {
    config::ReadConfigFatal(platform::Errorf("shell: {}", err));
  }
}

// A relative envFile is relative to the project directory (or, without one,
// the working directory, which the tool never leaves).
EnvFile envFileOf(const config::StartKeys& keys, config::Settings& settings) {
  const std::string& name = keys.envFile;
  if (name.empty()) {
    return EnvFile();
  }
  const std::string projectDir = name.starts_with('/') ? "" : settings.GetProjectDir();
  return {name, projectDir.empty() ? name : platform::Join(projectDir, name)};
}

// SIGCHLD blocked, before any thread starts, so that all inherit it. Its
// default is to be ignored, but one that arrives while posix_spawn blocks
// every signal in the loop thread is queued for the process and wakes the
// main thread instead; blocked everywhere, it stays pending and wakes
// nobody but the thread that takes it to reap the replaced programs by id.
// Children start with nothing blocked.
void blockSigchld() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
}

// The event source with poll set (the project scanned every interval, inotify
// not used at all), else the inotify watcher. It serves as both the loop's
// source and its watch control.
struct Source {
  std::unique_ptr<Watcher> watcher;
  std::unique_ptr<Poller> poller;
  EventSource* events = nullptr;
  WatchControl* watches = nullptr;
};

Source openSource(std::chrono::nanoseconds poll, Cycle& cycle) {
  Source s;
  platform::Error err;
  if (poll.count() > 0) {
    std::tie(s.poller, err) = Poller::New(poll);
    s.events = s.poller.get();
    s.watches = s.poller.get();
  } else {
    std::tie(s.watcher, err) = Watcher::New();
    s.events = s.watcher.get();
    s.watches = s.watcher.get();
  }
  // A fatal line after a program was started interrupts it first, silently.
  if (err) {
    cycle.InterruptForExit();
    platform::Fatal(err.text());
  }
  return s;
}

// What the loop calls for each change that counts, burst for a removal's.
// Without coalesce each change is a cycle of its own, doing the work it needs.
std::function<void(Work)> changeHandler(bool coalesce, bool burst, Cycle& cycle,
                                        Coalescer& coalescer, ChangeRules& rules,
                                        config::Settings& settings) {
  if (coalesce) {
    return [&coalescer, &rules, &settings, burst](Work work) {
      rules.Refresh(settings);
      coalescer.Changed(work, burst);
    };
  }
  return [&cycle, &rules, &settings](Work work) {
    // The change keys are read in the step of the build's start.
    std::optional<platform::Step> step(std::in_place);
    rules.Refresh(settings);
    RunWork(cycle, work, &step);
  };
}

// Runs the first cycle and returns the time it began. Nothing is watched
// yet: a file written since then, until its directory's watch is in place, is
// found by its time as the directory is registered. The cycle begins on a
// tick of the clock that file times come from, so that a save in the tick of
// its start counts and a write before it does not, however short the cycle.
// The preBuild commands' own writes are no save, so the time begins after
// them.
timespec runFirstCycle(const std::function<void()>& first, const OwnWrites& own) {
  timespec began = NextStampTick();
  first();
  if (const timespec ownEnd = own.LastEnd();
      ownEnd.tv_sec > began.tv_sec ||
      (ownEnd.tv_sec == began.tv_sec && ownEnd.tv_nsec > began.tv_nsec)) {
    began = ownEnd;
  }
  return began;
}

// With gitignore, git itself says what it ignores, for the walk and for
// every change; it reads its ignore files now, once. Null without the key.
std::unique_ptr<gitignore::Checker> startGitignore(bool gitignore) {
  if (!gitignore) {
    return nullptr;
  }
  auto started = gitignore::Checker::Start(platform::Getwd().first);
  if (started.second) {
    config::ReadConfigFatal(platform::Errorf("gitignore: {}", started.second));
  }
  return std::move(started.first);
}

// What comes before each cycle's first line: with clearScreen, on a terminal
// only, a clean screen, so that the line of the change that started the cycle
// is at the top. With coalesce a change during a build joins that build's
// cycle and clears nothing. Empty otherwise.
std::function<void()> cycleOpening(const config::StartKeys& keys, Coalescer& coalescer) {
  if (!keys.clearScreen || !isatty(STDOUT_FILENO)) {
    return {};
  }
  return [coalesce = keys.coalesce, &coalescer] {
    if (!coalesce || coalescer.Idle()) {
      platform::WriteAll(STDOUT_FILENO, termstyle::kClearScreen);
    }
  };
}

// The cycle that a change of name, found outside the loop, starts, as the
// loop would run it.
void runSavedCycle(const std::string& name, const std::function<void()>& opening,
                   const ChangeRules& rules, const std::function<void(Work)>& rebuildAndRestart) {
  if (opening) {
    opening();
  }
  platform::Log("modified file:", platform::SafeName(name));
  rebuildAndRestart(rules.WorkFor(name));
}

}  // namespace

void Start() {
  // These live as long as the process: Start never returns. One settings
  // object serves the start keys, the cycle and the registration, so all
  // share its parse.
  // Before anything is started: what a program or a build leaves running
  // (a daemon that forked twice) is adopted, not lost to init.
  (void)run::AdoptOrphans();
  config::FileSettings settings;
  // A start key's value that is not accepted ends the tool before anything starts.
  const config::StartKeys keys = settings.ReadStartKeys();
  // Each thread that allocates gets a heap of its own by default, and what the
  // start-up's threads (the walk, its looking) left in theirs stays resident
  // after they end, which trimming does not give back. One heap for all keeps
  // the tool small; the threads here seldom allocate at once. The proxy's
  // threads, one per connection, keep heaps of their own.
  if (keys.proxy.empty()) {
    // No other thread runs yet.
    mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe)
  }
  checkShell(keys.shell);
  const std::unique_ptr<gitignore::Checker> git = startGitignore(keys.gitignore);
  const listen::Sockets sockets = openHeldSockets(keys.listen);
  // A GOTMPDIR of the user's own is left to the user.
  if (getenv("GOTMPDIR") == nullptr) {
    platform::MakeOwnTempDir();
  }

  RealProcessStarter starter({sockets.fds(), sockets.names()}, envFileOf(keys, settings),
                             keys.shell);
  RealProcessSignaller signaller;
  Cycle cycle(settings, starter, signaller, stopPolicy(keys));
  // An edit that breaks the file while the tool runs ends it too: not with the program left behind.
  settings.SetBeforeFatal([&cycle] { cycle.InterruptForExit(); });

  // includeFile, excludeFile and atomicSaves are read before every cycle, the
  // first included, so that a bad pattern ends the tool before any build and
  // an edit of them counts from the cycle that the edit starts. They are read
  // on the loop's thread, which uses them, also when the coalescer's thread
  // runs the builds.
  ChangeRules rules;
  Coalescer coalescer(cycle);
  const std::function<void(Work)> handleChange =
      changeHandler(keys.coalesce, false, cycle, coalescer, rules, settings);
  const std::function<void(Work)> handleRemoval =
      changeHandler(keys.coalesce, true, cycle, coalescer, rules, settings);
  // With programExit = "restart" a second thread starts the program again:
  // its starts and the changes' cycles take turns, so cycles never overlap.
  std::mutex cycleTurn;
  auto inTurn = [&cycleTurn, restarts = keys.programExit == config::ProgramExit::kRestart](
                    const std::function<void(Work)>& handler) {
    return !restarts ? handler : std::function<void(Work)>([&cycleTurn, &handler](Work work) {
      std::lock_guard turn(cycleTurn);
      handler(work);
    });
  };
  const std::function<void(Work)> rebuildAndRestart = inTurn(handleChange);
  const std::function<void(Work)> removeAndRebuild = inTurn(handleRemoval);
  // The preBuild commands' writes belong to the cycle that ran them.
  OwnWrites own;
  cycle.SetOwnWrites(&own);

  blockSigchld();
  // As the user left it, to be put back at the end whatever a program did to it.
  platform::SaveTerminal();
  // Before any thread starts: SIGTERM must be blocked in all of them.
  EndOnSigterm(cycle);
  NoticeChildEnds(cycle);
  // Only with the proxy key: its threads start after the masks above.
  const std::unique_ptr<CycleObserver> browser = StartBrowserProxy(keys, sockets);
  // With programExit: the program's own end reported, and perhaps a start
  // again, the restart-only cycle, if that program is still the current one.
  std::unique_ptr<ProgramExitWatch> exitWatch;
  if (keys.programExit != config::ProgramExit::kNone) {
    // Not through handleChange: the change rules are the loop's, read on its thread.
    auto startAgain = [&cycleTurn, &cycle, &coalescer, coalesce = keys.coalesce](int pid) {
      std::lock_guard turn(cycleTurn);
      if (cycle.currentPid() != pid) {
        return;  // replaced meanwhile
      }
      if (coalesce) {
        coalescer.Changed(Work::kRestart);
      } else {
        RunWork(cycle, Work::kRestart);
      }
    };
    exitWatch = std::make_unique<ProgramExitWatch>(keys.programExit, browser.get(), startAgain);
  }
  cycle.SetObserver(exitWatch ? exitWatch.get() : browser.get());
  rules.SetReloads(browser != nullptr);

  const timespec firstBegan = runFirstCycle(
      [&] {
        if (keys.coalesce) {
          rules.Refresh(settings);
          coalescer.First();
          coalescer.Start();  // after the masks above: its thread inherits them
        } else {
          rebuildAndRestart(Work::kBuild);
        }
      },
      own);

  const Source source = openSource(keys.poll, cycle);
  own.SetSource(source.events);
  coalescer.SetSource(source.events);
  // Read before the loop starts, which needs them too; nothing is watched
  // before the registration below, so no change can come sooner.
  const std::string projectDir = settings.GetProjectDir();
  const std::vector<std::string> excludeDirs = settings.GetExcludeDirs();
  rules.SetProject(platform::Getwd().first, projectDir, excludeDirs);
  if (git) {
    rules.SetIgnored([&git](const std::vector<std::string>& paths) {
      auto pending = std::make_shared<gitignore::Checker::Pending>(git->Ask(paths));
      return [pending] { return pending->Answers(); };
    });
  }

  // A poller names the files it lists from the first listing on only when asked.
  source.events->ReportRemovals(rules.Removals());
  // 100 empty entries come first: each cleans to ".", so the working
  // directory is always watched. Changes made meanwhile wait for the loop in
  // the kernel's queue (or are found by its first scan).
  WrittenBetween written(*source.watches, rules, firstBegan);
  if (std::string fatal = Register(written, std::vector<std::string>(100), projectDir, excludeDirs,
                                   rules.PruneIgnored());
      !fatal.empty()) {
    cycle.InterruptForExit();
    platform::FatalMessage(fatal);
  }
  const std::function<void()> opening = cycleOpening(keys, coalescer);
  // A save made during the first cycle: the cycle it would have started.
  if (const std::optional<std::string>& found = written.Found()) {
    runSavedCycle(*found, opening, rules, rebuildAndRestart);
  }

  // The loop's thread reads the kernel's queue (or scans) itself: a change is
  // read only when the loop is ready for it, so changes made during a cycle
  // wait there (or are found by the next scan).
  std::thread([&source, &rebuildAndRestart, &removeAndRebuild, &rules, &own, &opening] {
    RunEventLoop(*source.events, *source.watches, rebuildAndRestart, rules, &own, opening,
                 removeAndRebuild);
  }).detach();

  // The walk's strings lie below the watcher's in the heap, so the pages
  // they freed go back to the system only when asked for.
  malloc_trim(0);

  // Block for good: the signals that end the tool are taken by their own
  // thread (EndOnSigterm).
  for (;;) {
    pause();
  }
}

}  // namespace frelvo::watch
