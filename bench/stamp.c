// The program every tool under benchmark starts: it reports "PID NS" (its pid
// and CLOCK_MONOTONIC at start, in ns) on the FIFO named by $BENCH_FIFO, then
// waits until a signal ends it. SIGINT and SIGTERM keep their default action.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Some launchers start children with signals ignored or blocked; undo that
  // so every tool's interrupt or terminate really ends this program.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);

  const char* fifo = getenv("BENCH_FIFO");
  if (fifo != NULL) {
    int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      char line[64];
      int n = snprintf(line, sizeof line, "%d %lld\n", (int)getpid(),
                       (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
      // One write below PIPE_BUF is atomic, so records never interleave.
      if (write(fd, line, (size_t)n) != n) {
        return 1;
      }
      close(fd);
    }
  }
  for (;;) {
    pause();
  }
}
