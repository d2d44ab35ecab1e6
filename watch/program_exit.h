// programExit: the program's own end reported, and with "restart" the
// program started again after a wait that grows while it keeps crashing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/start_keys.h"
#include "watch/cycle.h"

namespace frelvo::watch {

// The waits before each start again: 1 s first, doubled up to 30 s while
// each start ends within 5 s of itself (a crash loop), and back to 1 s once
// a start outlived that.
class RestartDelay {
 public:
  static constexpr std::chrono::milliseconds kFirst{1000}, kMax{30000}, kCrash{5000};
  // The wait before the next start, for a program that ran for lived.
  std::chrono::milliseconds Next(std::chrono::steady_clock::duration lived);

 private:
  std::chrono::milliseconds next_ = kFirst;
};

// The cycle's observer with programExit set: passes every call on to next
// (the browser's, when there is one) and acts on the current program's own
// end: one line, "pid 4242 ended: exit status 2" (or "signal: killed"), and
// with kRestart "…; starting it again in 1s", after which restart(pid) is
// called on a thread of its own, unless another program was started
// meanwhile (a save rebuilds at once, whatever the wait). An end that the
// tool caused (a replacement, the way out) is left alone.
class ProgramExitWatch final : public CycleObserver {
 public:
  ProgramExitWatch(config::ProgramExit mode, CycleObserver* next,
                   std::function<void(int pid)> restart);
  ~ProgramExitWatch() override;
  ProgramExitWatch(const ProgramExitWatch&) = delete;
  ProgramExitWatch& operator=(const ProgramExitWatch&) = delete;

  void OnBuildFailed(const std::string& output) override;
  void OnProgramStarted() override;
  void OnReload(bool stylesOnly) override;
  void OnProgramEnded(const ProgramEnd& end) override;

 private:
  void run();

  const config::ProgramExit mode_;
  CycleObserver* const next_;
  const std::function<void(int)> restart_;
  RestartDelay delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<std::pair<int, std::chrono::steady_clock::time_point>> due_;  // pid, when
  bool stop_ = false;
  std::thread thread_;  // last: started once the fields above are
};

}  // namespace frelvo::watch
