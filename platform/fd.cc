// Closing an owned descriptor.
#include "platform/fd.h"

#include <errno.h>
#include <unistd.h>

namespace frelvo::platform {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int Fd::Close() {
  const int fd = release();
  return fd < 0 ? 0 : ::close(fd);
}

}  // namespace frelvo::platform
