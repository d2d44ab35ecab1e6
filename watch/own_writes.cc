// Muting the pre-build commands' writes up to the fence that follows them.
#include "watch/own_writes.h"

#include "watch/source/event.h"

namespace frelvo::watch {

void OwnWrites::SetSource(EventSource* source) {
  std::lock_guard lock(mu_);
  source_ = source;
}

void OwnWrites::Begin() {
  std::lock_guard lock(mu_);
  running_ = true;
}

void OwnWrites::End() {
  std::lock_guard lock(mu_);
  running_ = false;
  clock_gettime(CLOCK_REALTIME, &lastEnd_);
  // Counted before the source can hand it out, so the loop never takes a
  // fence it does not know of.
  if (source_ != nullptr) {
    ++asked_;
    if (!source_->Fence()) {
      --asked_;
    }
  }
}

void OwnWrites::FenceReached() {
  std::lock_guard lock(mu_);
  // A source may hand out one fence for several asked before it saw them;
  // the preBuild steps never overlap, so none is asked after it.
  taken_ = asked_;
}

timespec OwnWrites::LastEnd() const {
  std::lock_guard lock(mu_);
  return lastEnd_;
}

bool OwnWrites::Muted() const {
  std::lock_guard lock(mu_);
  return running_ || taken_ < asked_;
}

}  // namespace frelvo::watch
