// The watch routine: the first cycle, the watcher, its registration and the event loop's thread.
#include "watch/watch.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "listen/listen.h"
#include "platform/log.h"
#include "watch/coalesce.h"
#include "watch/cycle.h"
#include "watch/loop.h"
#include "watch/registration.h"
#include "watch/sigterm.h"
#include "watch/watcher.h"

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
  // Read once, before the first build: a bad value ends the tool first.
  const bool coalesce = settings.GetCoalesce();
  RealProcessStarter starter({sockets.fds(), sockets.names()});
  RealProcessSignaller signaller;
  Cycle cycle(settings, starter, signaller);
  // An edit that breaks the file while the tool runs ends it too: not with the program left behind.
  settings.SetBeforeFatal([&cycle] { cycle.InterruptForExit(); });
  Coalescer coalescer(cycle);
  const std::function<void()> rebuildAndRestart =
      coalesce ? std::function<void()>([&coalescer] { coalescer.Changed(); })
               : std::function<void()>([&cycle] { cycle.RebuildAndRestart(); });
  // Before any thread starts, so that all inherit it: SIGCHLD blocked. Its
  // default is to be ignored, but one that arrives while posix_spawn blocks
  // every signal in the loop thread is queued for the process and wakes the
  // main thread instead; blocked everywhere, it stays pending and wakes
  // nobody. Programs are reaped by id, and children start with nothing blocked.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  // Before any thread starts: SIGTERM must be blocked in all of them.
  EndOnSigterm(cycle);

  // Nothing is watched yet: changes made during the first build go unnoticed.
  if (coalesce) {
    coalescer.First();
    coalescer.Start();  // after the masks above: its thread inherits them
  } else {
    cycle.RebuildAndRestart();
  }

  auto [watcher, err] = Watcher::New();
  // A fatal line after a program was started interrupts it first, silently.
  if (err) {
    cycle.InterruptForExit();
    platform::Fatal(err.text());
  }

  // The loop's thread reads the kernel's queue itself: a change is read only
  // when the loop is ready for it, so changes made during a cycle wait there.
  std::thread([&watcher = *watcher, &rebuildAndRestart] {
    RunEventLoop(watcher, watcher, rebuildAndRestart);
  }).detach();

  // Registration runs while the loop already takes events. 100 empty
  // entries come first: each cleans to ".", so the working directory is
  // always watched.
  const std::string projectDir = settings.GetProjectDir();
  const std::vector<std::string> excludeDirs = settings.GetExcludeDirs();
  if (std::string fatal =
          Register(*watcher, std::vector<std::string>(100), projectDir, excludeDirs);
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
