// The event loop: takes changes one at a time and acts on each, rebuilding after writes.
#pragma once

#include <functional>
#include <string_view>

#include "platform/error.h"
#include "watch/change_rules.h"
#include "watch/inotify_records.h"
#include "watch/own_writes.h"

namespace frelvo::watch {

// What the loop takes next: a change, an error, the kernel's report that its
// queue overflowed (changes were dropped), a fence (see Fence), or word that
// the source is closed.
struct Item {
  enum class Kind { kEvent, kError, kOverflow, kFence, kClosed };
  Kind kind = Kind::kClosed;
  Event event;          // kEvent
  platform::Error err;  // kError, kOverflow
};

// Where the loop's items come from. Next blocks until there is one; whatever
// happens meanwhile waits with the source (the kernel's queue, for a watcher).
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual Item Next() = 0;
  // From any thread: asks Next for a kFence item after every change made
  // before the call. True when one will come; the default never sends one.
  virtual bool Fence() { return false; }
};

// The watch changes the loop makes for directories that come and go.
class WatchControl {
 public:
  virtual ~WatchControl() = default;
  virtual platform::Error Add(std::string_view path) = 0;
  virtual platform::Error Remove(std::string_view path) = 0;
};

// Takes items from source until it reports kClosed. A write that rules
// count runs cycle to its end before the next item is taken; so does an
// overflow, after its "error:" line, since the dropped changes may have held
// writes. With rules.AtomicSaves(), a file moved in is such a write too. A
// created directory is watched, and so is every directory below it that the
// walk with rules.ExcludeDirs() finds (nothing below one whose own name is
// excluded); a removed or renamed one that exists as a directory again (or a
// removed one the source knows was watched) is unwatched. Each bit of an event gets its own test,
// in the order create, write, remove, rename. cycle is handed the work the
// write needs (rules.WorkFor); an overflow asks for a build. A write that own
// (when given) says the pre-build commands made is dropped without a line.
void RunEventLoop(EventSource& source, WatchControl& watches,
                  const std::function<void(Work)>& cycle, const ChangeRules& rules = ChangeRules(),
                  OwnWrites* own = nullptr);

}  // namespace frelvo::watch
