// The descriptor owner: exactly one close, whichever way the descriptor goes.
#include "platform/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace frelvo::platform {
namespace {

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

// A pipe's two ends; the test owns the write end by hand.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() { close(w); }
};

TEST(FdTest, ClosesOnceWhereverItGoes) {
  Pipe p;
  {
    Fd a(p.r);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p.r);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), p.r);
    EXPECT_TRUE(isOpen(p.r));
  }
  EXPECT_FALSE(isOpen(p.r));
}

TEST(FdTest, ResetClosesTheOldAndKeepsErrno) {
  Pipe p, q;
  Fd a(p.r);
  errno = EAGAIN;
  a.reset(q.r);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(isOpen(p.r));
  EXPECT_TRUE(isOpen(q.r));
  a.reset(q.r);  // the same descriptor again is not closed
  EXPECT_TRUE(isOpen(q.r));
}

TEST(FdTest, ReleaseAndCloseLeaveNothingToClose) {
  Pipe p;
  int raw;
  {
    Fd a(p.r);
    raw = a.release();
  }
  EXPECT_TRUE(isOpen(raw));
  Fd b(raw);
  EXPECT_EQ(b.Close(), 0);
  EXPECT_FALSE(b.valid());
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(b.Close(), 0);  // holds none: nothing closed twice
}

}  // namespace
}  // namespace frelvo::platform
