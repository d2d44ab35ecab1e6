// Error values: wrapping, the errno and signal texts, wait statuses.
#include "platform/error.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace frelvo::platform {
namespace {

TEST(ErrorTest, EmptyIsSuccessAndWrappingKeepsText) {
  EXPECT_FALSE(Error());
  Error inner = PathError("open", "/p/.frelvo.toml", EACCES);
  ASSERT_TRUE(inner);
  EXPECT_EQ(Errorf("Getwd failed: {}", inner).text(),
            "Getwd failed: open /p/.frelvo.toml: permission denied");
  EXPECT_TRUE(Error::New(""));  // an error with empty text is still an error
}

TEST(ErrorTest, SystemTexts) {
  struct {
    int errnum;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOEXEC, "exec format error"},
      {ENOTDIR, "not a directory"},
      {ENOSPC, "no space left on device"},
      {EIO, "input/output error"},
      {EREMOTEIO, "remote I/O error"},
      {EROFS, "read-only file system"},
      {ESRCH, "no such process"},
      {EPERM, "operation not permitted"},
      {0, "errno 0"},
      {4095, "errno 4095"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoText(c.errnum), c.want) << "errno " << c.errnum;
  }
}

TEST(ErrorTest, WaitStatus) {
  EXPECT_EQ(WaitStatusText(2 << 8), "exit status 2");
  EXPECT_EQ(WaitStatusText(0), "exit status 0");
  EXPECT_EQ(WaitStatusText(SIGKILL), "signal: killed");
  EXPECT_EQ(WaitStatusText(SIGINT), "signal: interrupt");
  EXPECT_EQ(WaitStatusText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(WaitStatusText(SIGABRT), "signal: aborted");
  EXPECT_EQ(WaitStatusText(SIGTERM), "signal: terminated");
  EXPECT_EQ(SignalName(40), "signal 40");
}

}  // namespace
}  // namespace frelvo::platform
