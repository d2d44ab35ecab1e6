// The programExit observer and the thread that starts the program again.
#include "watch/program_exit.h"

#include <algorithm>

#include "config/duration.h"
#include "platform/error.h"
#include "platform/log.h"

namespace frelvo::watch {

std::chrono::milliseconds RestartDelay::Next(std::chrono::steady_clock::duration lived) {
  if (lived >= kCrash) {
    next_ = kFirst;
  }
  const std::chrono::milliseconds wait = next_;
  next_ = std::min(next_ * 2, kMax);
  return wait;
}

ProgramExitWatch::ProgramExitWatch(config::ProgramExit mode, CycleObserver* next,
                                   std::function<void(int)> restart)
    : mode_(mode), next_(next), restart_(std::move(restart)) {
  if (mode_ == config::ProgramExit::kRestart) {
    thread_ = std::thread([this] { run(); });
  }
}

ProgramExitWatch::~ProgramExitWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ProgramExitWatch::OnBuildFailed(const std::string& output) {
  if (next_ != nullptr) {
    next_->OnBuildFailed(output);
  }
}

void ProgramExitWatch::OnReload(bool stylesOnly) {
  if (next_ != nullptr) {
    next_->OnReload(stylesOnly);
  }
}

void ProgramExitWatch::OnProgramStarted() {
  {
    std::lock_guard lock(mu_);
    started_ = std::chrono::steady_clock::now();
    due_.reset();  // a new program: the one that ended is replaced already
  }
  if (next_ != nullptr) {
    next_->OnProgramStarted();
  }
}

void ProgramExitWatch::OnProgramEnded(const ProgramEnd& end) {
  if (next_ != nullptr) {
    next_->OnProgramEnded(end);
  }
  if (end.stopped || mode_ == config::ProgramExit::kNone) {
    return;
  }
  const std::string how = platform::WaitStatusText(end.status);
  if (mode_ == config::ProgramExit::kReport) {
    platform::Logf("pid {} ended: {}", end.pid, how);
    return;
  }
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::milliseconds wait = delay_.Next(now - started_);
  platform::Logf("pid {} ended: {}; starting it again in {}", end.pid, how,
                 config::DurationText(wait));
  due_ = {end.pid, now + wait};
  cv_.notify_one();
}

void ProgramExitWatch::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_) {
      return;
    }
    if (!due_) {
      cv_.wait(lock);
      continue;
    }
    const auto [pid, at] = *due_;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    due_.reset();
    lock.unlock();
    // The call itself makes sure pid is still the current program.
    restart_(pid);
    lock.lock();
  }
}

}  // namespace frelvo::watch
