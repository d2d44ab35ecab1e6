// FileStamp, the coarse clock, and when a read is known to postdate the file's last change.
#include "platform/file_stamp.h"

#include <cstdint>

namespace frelvo::platform {

namespace {

constexpr int64_t kSecond = 1'000'000'000;

int64_t nanos(timespec t) {
  return static_cast<int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
}

bool sameTime(timespec a, timespec b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The coarsest step of file times that t is consistent with: the largest power
// of ten nanoseconds dividing its nanoseconds, and for whole seconds 2 s, the
// step of the coarsest file systems.
int64_t stepOf(timespec t) {
  if (t.tv_nsec == 0) {
    return 2 * kSecond;
  }
  int64_t step = 1;
  while (t.tv_nsec % (step * 10) == 0) {
    step *= 10;
  }
  return step;
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const {
  return dev == other.dev && ino == other.ino && mode == other.mode && size == other.size &&
         sameTime(mtime, other.mtime) && sameTime(ctime, other.ctime);
}

timespec CoarseNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool ReadSettled(timespec ctime, timespec began) {
  // A later change is stamped no earlier than began rounded down to the
  // step, which is past ctime only when began is a whole step beyond it.
  return nanos(began) >= nanos(ctime) + stepOf(ctime);
}

}  // namespace frelvo::platform
