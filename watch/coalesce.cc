// The coalescing schedule and the thread that runs its builds.
#include "watch/coalesce.h"

#include <algorithm>

namespace frelvo::watch {

namespace {

constexpr Clock::duration kMaxSettle = std::chrono::milliseconds(20);

// Saves (changes more than a settle time apart) from a quiet moment on that
// make a stream: two are a save and one more, which a stream is not yet.
constexpr int kStreamSaves = 3;

}  // namespace

Clock::duration Schedule::settle() const {
  return std::min(kMaxSettle, buildTime_ / 8);
}

bool Schedule::stream() const {
  // Changes closer together than a settle time that go on for longer than a
  // build are a stream too, though one save by the count.
  return saves_ >= kStreamSaves || lastChange_ - quietEnded_ > buildTime_;
}

Clock::duration Schedule::limit() const {
  return stream() ? buildTime_ * 3 / 2 : buildTime_ * 2;
}

Clock::duration Schedule::pause() const {
  const auto seen = recent_.begin() + std::min(recentCount_, kRecent);
  if (seen == recent_.begin()) {
    return settle();
  }
  const auto [shortest, longest] = std::minmax_element(recent_.begin(), seen);
  return std::max(settle(), *longest + std::max(*longest / 8, *longest - *shortest));
}

bool Schedule::Changed(Clock::time_point now, bool seenByBuild, bool burst) {
  // Changes closer than a settle time are one save's; a stream's spacing is
  // that between saves.
  const bool newSave = now - lastChange_ > settle();
  if (newSave) {
    recent_[recentCount_++ % kRecent] = now - lastChange_;
  }
  pauseAsked_ = false;
  if (building_ && seenByBuild) {
    lastChange_ = now;
    return false;
  }
  if (!building_ && !pending_) {
    // Quiet: the limit counts from here, however soon after a program's start,
    // so a burst that comes then is still one build.
    ref_ = now;
    quietEnded_ = now;
    recentCount_ = 0;
    followUp_ = burst;
    saves_ = 1;
  } else if (newSave) {
    ++saves_;
  }
  lastChange_ = now;
  pending_ = true;
  if (!building_ || endAsked_ || buildTime_ == Clock::duration::zero()) {
    return false;
  }
  followUp_ = true;
  // Ending it pays only if the build after it can still end within the limit.
  if (now + settle() + buildTime_ <= ref_ + limit()) {
    endAsked_ = true;
    return true;
  }
  return false;
}

std::optional<Clock::time_point> Schedule::NextStart() const {
  if (!pending_ || building_) {
    return std::nullopt;
  }
  if (!followUp_) {
    return Clock::time_point::min();  // the first change after a quiet moment: at once
  }
  return std::min(lastChange_ + settle(), ref_ + limit() - buildTime_);
}

std::optional<Clock::time_point> Schedule::PauseAt() const {
  if (!building_ || !pending_ || endAsked_ || pauseAsked_ ||
      buildTime_ == Clock::duration::zero()) {
    return std::nullopt;
  }
  return lastChange_ + pause();
}

bool Schedule::Paused(Clock::time_point now) {
  if (!PauseAt()) {
    return false;
  }
  pauseAsked_ = true;
  // Ended however near its end it seems: builds vary, so the time the last
  // one took says little of when this one ends, and the final build waits
  // for it. Bounded so that a stream that was not over after all still gets
  // a program within three build times.
  if (now + buildTime_ <= ref_ + 3 * buildTime_) {
    endAsked_ = true;
    return true;
  }
  return false;
}

void Schedule::Started(Clock::time_point now) {
  pending_ = false;
  followUp_ = false;
  building_ = true;
  endAsked_ = false;
  startedAt_ = now;
}

bool Schedule::Ended(Clock::time_point now, Cycle::Built outcome) {
  building_ = false;
  if (outcome != Cycle::Built::kOk) {
    return false;
  }
  buildTime_ = now - startedAt_;
  if (endAsked_) {
    return false;
  }
  // Stale: dropped unless a stream's limit is up; no program is built from
  // part of changes that are no stream. Dropping costs the final program
  // nothing, for the next build starts at once.
  return !pending_ || (stream() && now + buildTime_ > ref_ + limit());
}

Coalescer::~Coalescer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
  if (pauser_.joinable()) {
    pauser_.join();
  }
}

void Coalescer::First() {
  std::unique_lock lock(mu_);
  schedule_.Started(Clock::now());
  cycle_.PrepareBuild();
  lock.unlock();
  Cycle::Built outcome = cycle_.Build();
  lock.lock();
  bool restart = schedule_.Ended(Clock::now(), outcome);
  lock.unlock();
  if (restart) {
    cycle_.Restart();
    lock.lock();
    schedule_.ProgramStarted(Clock::now());
  }
}

void Coalescer::SetSource(EventSource* source) {
  std::lock_guard lock(mu_);
  source_ = source;
}

void Coalescer::Start() {
  worker_ = std::thread([this] { work(); });
  pauser_ = std::thread([this] { watchPauses(); });
}

void Coalescer::Changed(Work work, bool burst) {
  std::lock_guard lock(mu_);
  if (work != Work::kBuild) {
    const Clock::time_point now = Clock::now();
    if (!light_) {
      lightAt_ = now + schedule_.Settle();
    }
    lightLast_ = now;
    light_ = std::max(light_.value_or(work), work);
    cv_.notify_all();
    return;
  }
  // Asked under mu_, so no build starts or ends in the schedule meanwhile.
  const uint64_t taken = source_ != nullptr ? source_->Taken() : 0;
  const bool held = taken > heldFrom_ && taken <= heldUntil_;
  const bool seen = schedule_.building() && (!cycle_.BuildSpawned() || held);
  if (schedule_.Changed(Clock::now(), seen, burst)) {
    cycle_.SupersedeBuild();
  }
  if (worker_.joinable() && !busy_ && !stop_ && schedule_.NextStart() == Clock::time_point::min()) {
    // Asked before the spawn: all the source holds was made before it.
    heldFrom_ = taken;
    heldUntil_ = source_ != nullptr ? source_->Held() : 0;
    schedule_.Started(Clock::now());
    cycle_.PrepareBuild();
    busy_ = true;
    begun_ = true;
    cycle_.BeginBuild();
  }
  cv_.notify_all();
}

void Coalescer::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_ && !schedule_.NextStart() && !light_; });
}

bool Coalescer::Idle() {
  std::lock_guard lock(mu_);
  return !busy_ && !begun_ && !schedule_.NextStart() && !light_;
}

void Coalescer::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A build Changed began is finished even when the tool stops: its
    // process runs.
    if (begun_) {
      begun_ = false;
      lock.unlock();
      finish(lock, cycle_.FinishBuild());
      continue;
    }
    if (stop_) {
      return;
    }
    std::optional<Clock::time_point> at = schedule_.NextStart();
    if (!at && runLight(lock)) {
      continue;
    }
    if (!at) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < *at) {
      cv_.wait_until(lock, *at);
      continue;
    }
    schedule_.Started(Clock::now());
    cycle_.PrepareBuild();
    busy_ = true;
    lock.unlock();
    finish(lock, cycle_.Build());
  }
}

bool Coalescer::runLight(std::unique_lock<std::mutex>& lock) {
  if (!light_ || schedule_.building()) {
    return false;
  }
  if (Clock::now() < lightAt_) {
    cv_.wait_until(lock, lightAt_);
    return true;
  }
  const Work work = *light_;
  light_.reset();
  busy_ = true;
  lock.unlock();
  RunWork(cycle_, work);
  lock.lock();
  if (work == Work::kRestart) {
    schedule_.ProgramStarted(Clock::now());
  }
  busy_ = false;
  cv_.notify_all();
  return true;
}

void Coalescer::finish(std::unique_lock<std::mutex>& lock, Cycle::Built outcome) {
  lock.lock();
  Clock::time_point covered = Clock::now();  // changes up to here are this build's
  bool restart = schedule_.Ended(covered, outcome);
  lock.unlock();
  if (restart) {
    cycle_.Restart();
  } else if (outcome == Cycle::Built::kOk) {
    cycle_.DropBuild();
  }
  lock.lock();
  if (restart) {
    schedule_.ProgramStarted(Clock::now());
  }
  // A dropped or ended result leaves the lighter work to the build after it.
  if (light_ && lightLast_ <= covered && (restart || outcome == Cycle::Built::kFailed)) {
    light_.reset();
  }
  busy_ = false;
  cv_.notify_all();
}

// The worker waits inside the build, so the pause is watched from a thread
// of its own.
void Coalescer::watchPauses() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    std::optional<Clock::time_point> at = schedule_.PauseAt();
    if (!at) {
      cv_.wait(lock);
    } else if (Clock::now() < *at) {
      cv_.wait_until(lock, *at);
    } else if (schedule_.Paused(Clock::now())) {
      cycle_.SupersedeBuild();
    }
  }
}

}  // namespace frelvo::watch
