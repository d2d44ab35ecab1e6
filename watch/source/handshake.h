// What other threads ask of an event source's thread in Next: its close, or
// a fence after the changes gathered by then. Both sources keep one.
#pragma once

#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <utility>

#include "platform/fd.h"

namespace frelvo::watch {

// The wake-up descriptor and the fence counters. A fence asked for from
// another thread is counted and wakes Next, which gathers what the source
// holds by then and places the fence after it; one asked for from Next's own
// thread (a cycle run between two Nexts) is placed at once, so that changes
// made later, during the build, still count. Positions are indices into the
// source's list of gathered changes.
class Handshake {
 public:
  // The eventfd for Wake (close-on-exec); not valid, errno saying why, when
  // it could not be made.
  static platform::Fd OpenWake();

  explicit Handshake(platform::Fd wakeFd) : wakeFd_(std::move(wakeFd)) {}

  int wakeFd() const { return wakeFd_.get(); }

  // Any thread: makes a waiting or later Next return kClosed.
  void Close();
  bool closed() const { return closed_.load(); }
  // After Next's wait saw wakeFd readable: resets it for the next wait. After
  // Close it stays set, so that every later wait ends at once.
  void Woken();

  // Next, on entry: the calling thread is the one that takes the changes.
  void EnterNext() { nextThread_.store(std::this_thread::get_id()); }

  // The source's Fence. gather appends what the source holds now and returns
  // how many changes it has gathered in all.
  template <typename Gather>
  bool Ask(Gather gather) {
    if (std::this_thread::get_id() == nextThread_.load()) {
      taken_ = asked_.load();
      at_ = gather();
      return true;
    }
    asked_.fetch_add(1);
    wake();
    return true;
  }

  // In Next before handing out the change at next: places a fence asked for
  // from another thread, after gather, when none is placed; then true (the
  // fence is handed out, and gone) when next is where the fence stands.
  template <typename Gather>
  bool Take(size_t next, Gather gather) {
    if (at_ == SIZE_MAX && taken_ < asked_.load()) {
      taken_ = asked_.load();
      at_ = gather();
    }
    if (next != at_) {
      return false;
    }
    at_ = SIZE_MAX;
    return true;
  }

  // True when the change at next would come after a placed fence.
  bool At(size_t next) const { return next == at_; }

 private:
  void wake();

  platform::Fd wakeFd_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> asked_{0};
  std::atomic<std::thread::id> nextThread_;
  // Only the thread in Next uses these.
  uint64_t taken_ = 0;
  size_t at_ = SIZE_MAX;
};

}  // namespace frelvo::watch
