// Saving and restoring the terminal's settings over the tool's run.
#include "platform/terminal.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace frelvo::platform {

namespace {

termios saved;
std::atomic<bool> haveSaved = false;

// Field by field: the struct's padding is not part of the settings.
bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

void SaveTerminal() {
  if (isatty(STDOUT_FILENO) && tcgetattr(STDOUT_FILENO, &saved) == 0) {
    haveSaved = true;
  }
}

void RestoreTerminal() {
  termios now;
  if (!haveSaved || tcgetattr(STDOUT_FILENO, &now) != 0 || sameSettings(now, saved)) {
    return;
  }
  // A tool in the background would be stopped by SIGTTOU for the change;
  // blocked, the change is made.
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)tcsetattr(STDOUT_FILENO, TCSANOW, &saved);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace frelvo::platform
