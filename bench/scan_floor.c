// The floor under a scan: a tree listed with getdents64 and each entry's
// status read with fstatat or statx, nothing else, in CPU time per pass; and
// one status query of a warm file, repeated. For bench/poll.py.
//   scan_floor DIR PASSES FILE
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kNone, kFstatat, kStatx };

static char buf[32768];
static long files;

static void scan(int parent, const char* name, int how) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  char(*subdirs)[256] = NULL;
  size_t n = 0;
  for (;;) {
    long got = getdents64(fd, buf, sizeof buf);
    if (got <= 0) {
      break;
    }
    for (long off = 0; off < got;) {
      struct dirent64* d = (struct dirent64*)(buf + off);
      off += d->d_reclen;
      if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) {
        continue;
      }
      if (d->d_type == DT_DIR) {
        subdirs = realloc(subdirs, (n + 1) * sizeof *subdirs);
        snprintf(subdirs[n++], sizeof *subdirs, "%s", d->d_name);
        continue;
      }
      ++files;
      struct stat st;
      struct statx sx;
      if (how == kFstatat) {
        fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW);
      } else if (how == kStatx) {
        statx(fd, d->d_name, AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO, &sx);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    scan(fd, subdirs[i], how);
  }
  free(subdirs);
  close(fd);
}

static double cpuMs(void) {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: scan_floor DIR PASSES FILE\n");
    return 2;
  }
  int passes = atoi(argv[2]);
  const char* names[] = {"getdents64 only", "getdents64 + fstatat", "getdents64 + statx"};
  for (int how = kNone; how <= kStatx; ++how) {
    scan(AT_FDCWD, argv[1], how);  // warm
    double t = cpuMs();
    for (int i = 0; i < passes; ++i) {
      scan(AT_FDCWD, argv[1], how);
    }
    printf("%s\t%.2f\n", names[how], (cpuMs() - t) / passes);
  }
  struct stat st;
  const int calls = 200000;
  double t = cpuMs();
  for (int i = 0; i < calls; ++i) {
    fstatat(AT_FDCWD, argv[3], &st, AT_SYMLINK_NOFOLLOW);
  }
  printf("one fstatat, us\t%.3f\n", (cpuMs() - t) * 1e3 / calls);
  return 0;
}
