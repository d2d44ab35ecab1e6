// The interface between the event loop and the sources of its changes: the
// change, its operation bits, the item a source hands out, and the watch
// changes the loop asks of it.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace frelvo::watch {

// Operation bits of a change event; one kernel event may carry several.
inline constexpr uint32_t kCreate = 1;  // IN_CREATE, IN_MOVED_TO
inline constexpr uint32_t kWrite = 2;   // IN_MODIFY
inline constexpr uint32_t kRemove = 4;  // IN_DELETE, IN_DELETE_SELF
inline constexpr uint32_t kRename = 8;  // IN_MOVED_FROM, IN_MOVE_SELF
inline constexpr uint32_t kChmod = 16;  // IN_ATTRIB

// A change as the event loop sees it.
struct Event {
  std::string name;  // registered path of the watch, then "/" and the entry name if any
  uint32_t op = 0;
  bool movedIn = false;  // renamed or moved here (IN_MOVED_TO), not made here
  // With kRemove: name was a watched directory, known gone. A scan knows
  // this; an inotify record cannot, and the loop asks whether name is a directory.
  bool watchedDir = false;
  // The entry is a directory (IN_ISDIR), or the event is a watched
  // directory's own (IN_DELETE_SELF, IN_MOVE_SELF): no file's removal.
  bool dir = false;
};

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
  // Whether files that are removed or renamed away are to be reported (the
  // removals key). A source that reports them anyway, as inotify does, may
  // ignore it; one that must keep names to do so keeps them only while asked.
  virtual void ReportRemovals(bool /*on*/) {}
  // On the thread that calls Next, between two calls: how many changes Next
  // has taken so far (handed out or dropped); and Held, that count plus the
  // changes the source holds already, all of them made before the call (an
  // inotify source reads the kernel's queue first). A source that cannot
  // tell holds none.
  virtual uint64_t Taken() const { return 0; }
  virtual uint64_t Held() { return Taken(); }
};

// The watch changes the loop makes for directories that come and go.
class WatchControl {
 public:
  virtual ~WatchControl() = default;
  virtual platform::Error Add(std::string_view path) = 0;
  virtual platform::Error Remove(std::string_view path) = 0;
  // True when the files already in a directory added after it appeared are
  // reported as changes by the source itself (a scan without a baseline for
  // it); an inotify watch only reports what happens after it was added.
  virtual bool ReportsFilesOfNewDirs() const { return false; }
  // Add, for a directory the caller has just listed: files are the names its
  // listing gave of entries that are not directories (null when it could not
  // be listed), and changed, asked once the watch is in, whether the directory
  // may have changed since, so that the listing may not hold all of them.
  virtual platform::Error AddListed(std::string_view path, std::vector<std::string>* files,
                                    const std::function<bool()>& changed) {
    (void)files;
    platform::Error err = Add(path);
    if (!err) {
      (void)changed();
    }
    return err;
  }
};

}  // namespace frelvo::watch
