// Inotify records as the kernel lays them out, the operation bits of a mask,
// and the name an event carries.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "watch/source/event.h"

namespace frelvo::watch {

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
