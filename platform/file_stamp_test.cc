// When a read counts as settled: the clock tick and the step of the file system's times.
#include "platform/file_stamp.h"

#include <gtest/gtest.h>

namespace frelvo::platform {
namespace {

TEST(FileStampTest, ReadSettledOnlyAWholeStepAfterTheChange) {
  struct Row {
    timespec ctime, began;
    bool settled;
  };
  const Row rows[] = {
      // Times to the nanosecond: any later reading will do.
      {{10, 123456789}, {10, 123456789}, false},
      {{10, 123456789}, {10, 123456790}, true},
      {{10, 123456789}, {9, 999999999}, false},
      // Times kept to 100 ms: a change later in that step keeps 10.3 s.
      {{10, 300000000}, {10, 399999999}, false},
      {{10, 300000000}, {10, 400000000}, true},
      // Whole seconds may be steps of 2 s.
      {{10, 0}, {11, 500000000}, false},
      {{10, 0}, {11, 999999999}, false},
      {{10, 0}, {12, 0}, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ReadSettled(row.ctime, row.began), row.settled)
        << row.ctime.tv_sec << "." << row.ctime.tv_nsec << " read at " << row.began.tv_sec << "."
        << row.began.tv_nsec;
  }
}

}  // namespace
}  // namespace frelvo::platform
