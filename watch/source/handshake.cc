// The wake-up behind the handshake: an eventfd written to wake Next and read
// to reset it.
#include "watch/source/handshake.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace frelvo::watch {

platform::Fd Handshake::OpenWake() {
  return platform::Fd(eventfd(0, EFD_CLOEXEC));
}

void Handshake::Close() {
  closed_.store(true);
  wake();
}

void Handshake::Woken() {
  // Close is seen by closed_, read again before any wait; a fence by its count.
  if (!closed_.load()) {
    uint64_t count;
    (void)!read(wakeFd_.get(), &count, sizeof count);
  }
}

void Handshake::wake() {
  uint64_t one = 1;
  (void)!write(wakeFd_.get(), &one, sizeof one);
}

}  // namespace frelvo::watch
