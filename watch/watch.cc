// The watch routine: the first cycle, the watcher, its registration and the event loop's thread.
#include "watch/watch.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "listen/listen.h"
#include "platform/log.h"
#include "platform/path.h"
#include "run/run.h"
#include "watch/browser.h"
#include "watch/change_rules.h"
#include "watch/coalesce.h"
#include "watch/cycle.h"
#include "watch/loop.h"
#include "watch/registration.h"
#include "watch/sigchld.h"
#include "watch/sigterm.h"
#include "watch/source/poller.h"
#include "watch/source/watcher.h"

namespace frelvo::watch {

void Start() {
  // These live as long as the process: Start never returns. One settings
  // object serves the cycle and the registration, so both share its parse.
  config::FileSettings settings;
  // The held sockets are made once, before the first build, and kept open
  // for the tool's life; a later edit of the listen key changes nothing.
  auto [entries, listenErr] = settings.GetListen();
  if (listenErr) {
    platform::Fatal(listenErr.text());
  }
  auto [sockets, socketsErr] = listen::Sockets::Open(entries);
  if (socketsErr) {
    platform::Fatal(socketsErr.text());
  }
  // The stop and start keys are read once too, and a value that is not
  // accepted ends the tool before the first build.
  StopPolicy stop;
  auto [stopSignal, signalErr] = settings.GetStopSignal();
  auto [stopTimeout, timeoutErr] = settings.GetStopTimeout();
  auto [envFile, envErr] = settings.GetEnvFile();
  // With poll set, the project is scanned every interval and inotify is not used at all.
  auto [pollInterval, pollErr] = settings.GetPoll();
  for (const auto& err : {signalErr, timeoutErr, envErr, pollErr}) {
    if (err) {
      config::ReadConfigFatal(err);
    }
  }
  if (stopSignal > 0) {
    stop.signal = stopSignal;
  }
  stop.timeout = stopTimeout;
  EnvFile env;
  if (!envFile.empty()) {
    // Relative to the project directory (or, without one, the working
    // directory, which the tool never leaves).
    const std::string projectDir = envFile.starts_with('/') ? "" : settings.GetProjectDir();
    env = {envFile, projectDir.empty() ? envFile : platform::Join(projectDir, envFile)};
  }
  // Read once, before the first build: a bad value ends the tool first.
  const bool coalesce = settings.GetCoalesce();
  auto [shell, shellErr] = settings.GetShell();
  if (!shellErr && !shell.empty()) {
    // A shell that cannot be started would fail every build the same way.
    if (auto err = run::FindProgram(shell)) {
      shellErr = platform::Errorf("shell: {}", err);
    }
  }
  if (shellErr) {
    config::ReadConfigFatal(shellErr);
  }
  stop.tree = !shell.empty();
  RealProcessStarter starter({sockets.fds(), sockets.names()}, env, shell);
  RealProcessSignaller signaller;
  Cycle cycle(settings, starter, signaller, stop);
  // An edit that breaks the file while the tool runs ends it too: not with the program left behind.
  settings.SetBeforeFatal([&cycle] { cycle.InterruptForExit(); });
  // includeFile, excludeFile and atomicSaves are read before every cycle, the
  // first included, so that a bad pattern ends the tool before any build and
  // an edit of them counts from the cycle that the edit starts. They are read
  // on the loop's thread, which uses them, also when the coalescer's thread
  // runs the builds.
  ChangeRules rules;
  Coalescer coalescer(cycle);
  // Without coalesce each change is a cycle of its own, doing the work it needs.
  const std::function<void(Work)> rebuildAndRestart =
      coalesce ? std::function<void(Work)>([&coalescer, &rules, &settings](Work work) {
        rules.Refresh(settings);
        coalescer.Changed(work);
      })
               : std::function<void(Work)>([&cycle, &rules, &settings](Work work) {
                   rules.Refresh(settings);
                   RunWork(cycle, work);
                 });
  // The preBuild commands' writes belong to the cycle that ran them.
  OwnWrites own;
  cycle.SetOwnWrites(&own);
  // Before any thread starts, so that all inherit it: SIGCHLD blocked. Its
  // default is to be ignored, but one that arrives while posix_spawn blocks
  // every signal in the loop thread is queued for the process and wakes the
  // main thread instead; blocked everywhere, it stays pending and wakes
  // nobody but the thread that takes it to reap the replaced programs by id.
  // Children start with nothing blocked.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  // Before any thread starts: SIGTERM must be blocked in all of them.
  EndOnSigterm(cycle);
  NoticeChildEnds(cycle);
  // Only with the proxy key: its threads start after the masks above.
  const std::unique_ptr<CycleObserver> browser = StartBrowserProxy(settings, entries, sockets);
  cycle.SetObserver(browser.get());
  rules.SetReloads(browser != nullptr);

  // Nothing is watched yet: changes made during the first build go unnoticed.
  if (coalesce) {
    rules.Refresh(settings);
    coalescer.First();
    coalescer.Start();  // after the masks above: its thread inherits them
  } else {
    rebuildAndRestart(Work::kBuild);
  }

  std::unique_ptr<Watcher> watcher;
  std::unique_ptr<Poller> poller;
  platform::Error err;
  if (pollInterval.count() > 0) {
    std::tie(poller, err) = Poller::New(pollInterval);
  } else {
    std::tie(watcher, err) = Watcher::New();
  }
  // A fatal line after a program was started interrupts it first, silently.
  if (err) {
    cycle.InterruptForExit();
    platform::Fatal(err.text());
  }
  EventSource* source = watcher.get();
  WatchControl* watches = watcher.get();
  if (poller) {
    source = poller.get();
    watches = poller.get();
  }
  own.SetSource(source);

  // Read before the loop starts, which needs them too; nothing is watched
  // before the registration below, so no change can come sooner.
  const std::string projectDir = settings.GetProjectDir();
  const std::vector<std::string> excludeDirs = settings.GetExcludeDirs();
  rules.SetProject(platform::Getwd().first, projectDir, excludeDirs);

  // The loop's thread reads the kernel's queue (or scans) itself: a change is
  // read only when the loop is ready for it, so changes made during a cycle
  // wait there (or are found by the next scan).
  std::thread([source, watches, &rebuildAndRestart, &rules, &own] {
    RunEventLoop(*source, *watches, rebuildAndRestart, rules, &own);
  }).detach();

  // Registration runs while the loop already takes events. 100 empty
  // entries come first: each cleans to ".", so the working directory is
  // always watched.
  if (std::string fatal =
          Register(*watches, std::vector<std::string>(100), projectDir, excludeDirs);
      !fatal.empty()) {
    cycle.InterruptForExit();
    platform::FatalMessage(fatal);
  }
  // The walk's strings lie below the watcher's in the heap, so the pages
  // they freed go back to the system only when asked for.
  malloc_trim(0);

  // Block for good. SIGINT and SIGHUP are not caught: the terminal sends them
  // to the whole process group, the started program included, and their
  // default action ends the tool.
  for (;;) {
    pause();
  }
}

}  // namespace frelvo::watch
