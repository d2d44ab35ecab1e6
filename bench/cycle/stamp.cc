// The build and run commands of the cycle benchmark, written against the
// kernel alone (x86-64): with no C library to start up, its main begins right
// after the exec, so its stamps mark the exec. "stamp build FILE" appends the
// monotonic times at which it began and ended; "stamp run FILE" appends the
// time it began, then waits for a signal to end it.
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>

namespace {

long sys(long n, long a = 0, long b = 0, long c = 0) {
  long r;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

long long nowNs() {
  struct timespec ts;
  sys(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&ts));
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int putNumber(char* p, long long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) {
    p[i] = digits[n - 1 - i];
  }
  return n;
}

}  // namespace

extern "C" [[noreturn]] void stampMain(long* sp) {
  long long start = nowNs();
  char** argv = reinterpret_cast<char**>(sp + 1);
  if (*sp != 3) {
    sys(SYS_exit_group, 2);
  }
  bool run = argv[1][0] == 'r';
  long fd = sys(SYS_open, reinterpret_cast<long>(argv[2]),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  char line[64];
  int n = putNumber(line, start);
  if (!run) {
    line[n++] = ' ';
    n += putNumber(line + n, nowNs());
  }
  line[n++] = '\n';
  sys(SYS_write, fd, reinterpret_cast<long>(line), n);
  if (run) {
    for (;;) {
      sys(SYS_pause);  // SIGINT's default action ends it
    }
  }
  sys(SYS_exit_group, 0);
  __builtin_unreachable();
}

asm(".globl _start\n_start:\n  mov %rsp, %rdi\n  and $-16, %rsp\n  call stampMain\n");
