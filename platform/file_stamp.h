// Telling from stat alone that a file is unchanged since it was read.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace frelvo::platform {

// What stat says of a file's identity, type, size and last changes.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp& other) const;
};

// CLOCK_REALTIME_COARSE, the clock that the kernel takes file times from.
timespec CoarseNow();

// Whether a read that began at began (a CoarseNow reading taken before it)
// came after the change that left the file with ctime, so that any later
// change must leave another ctime. A change in the same clock tick as the
// read, or in the same step of a file system that keeps coarser times (the
// step shows in the trailing zeros of ctime), could leave every time as it
// was: such a read is not settled.
bool ReadSettled(timespec ctime, timespec began);

}  // namespace frelvo::platform
