// The writes of the pre-build commands, which belong to the cycle that ran them.
#pragma once

#include <time.h>

#include <cstdint>
#include <mutex>

namespace frelvo::watch {

class EventSource;

// Tells the event loop which counted writes the pre-build commands made: from
// Begin until the loop takes the fence that End asks the source for. A write
// of the user's in that time is read by the build that follows anyway, so
// none of them starts a cycle or gets a line. Fences are handed out in the
// order of the changes, so the loop never mutes a write made after them.
// Begin and End run on the thread of the cycle, FenceReached and Muted on
// the loop's.
class OwnWrites {
 public:
  // The source the loop takes its changes from; until it is set (the first
  // cycle runs before anything is watched) no write can reach the loop.
  void SetSource(EventSource* source);
  void Begin();
  void End();
  void FenceReached();
  bool Muted() const;
  // The wall-clock time of the last End (zero before any): files stamped
  // before it were the commands' (or read by the build after them).
  timespec LastEnd() const;

 private:
  mutable std::mutex mu_;
  EventSource* source_ = nullptr;
  bool running_ = false;
  uint64_t asked_ = 0;  // fences asked for and
  uint64_t taken_ = 0;  // the ones the loop took
  timespec lastEnd_{};
};

}  // namespace frelvo::watch
