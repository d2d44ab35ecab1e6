// Inotify records as the kernel lays them out, the operation bits of a mask,
// and the name an event carries.
#pragma once

#include <stdint.h>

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

// One record as the kernel lays it out: a 16-byte header, then the entry
// name padded with NULs to the length in the header. name is without the padding.
struct Record {
  int32_t wd = 0;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string_view name;
};

// Splits what one read of an inotify descriptor returned into its records,
// in order, appending them to out (the names point into buf). A trailing
// fragment shorter than its header or name is an error; the records before
// it are kept.
platform::Error ParseRecords(std::string_view buf, std::vector<Record>& out);

// The operation bits for an inotify event mask.
uint32_t OpsFromMask(uint32_t mask);

// The name of an event: the watch's registered path, and "/" and the entry
// name when the record carries one. The joined result is not cleaned, so an
// entry of "." is reported as "./main.go".
std::string EventName(std::string_view registered, std::string_view entry);

}  // namespace frelvo::watch
