// The reference loop: the least a rebuild-and-restart tool must do. It builds
// and starts the program once, watches every directory of the tree (collected
// once, at start, in the same sorted pre-order as frelvo), and for each write
// event runs the build to completion, interrupts the old program and starts
// the new one. Usage: refloop ROOT BUILD PROGRAM (no arguments to either).
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static const char* build;
static const char* program;
static pid_t current = 0;

static pid_t spawn(const char* path) {
  char* argv[] = {(char*)path, NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, path, NULL, NULL, argv, environ);
  if (rc != 0) {
    fprintf(stderr, "refloop: spawn %s: %s\n", path, strerror(rc));
    return -1;
  }
  return pid;
}

static void cycle(void) {
  pid_t b = spawn(build);
  if (b <= 0) {
    return;
  }
  int status;
  while (waitpid(b, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return;
  }
  if (current > 0) {
    kill(current, SIGINT);
    // Reap whatever has ended; never block on the old program.
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
  }
  current = spawn(program);
}

static int bytes(const struct dirent** a, const struct dirent** b) {
  return strcmp((*a)->d_name, (*b)->d_name);
}

static int watchTree(int fd, const char* dir) {
  if (inotify_add_watch(fd, dir, IN_MODIFY | IN_ATTRIB | IN_MOVE | IN_CREATE | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    fprintf(stderr, "refloop: watch %s: %s\n", dir, strerror(errno));
    return -1;
  }
  struct dirent** list;
  int n = scandir(dir, &list, NULL, bytes);
  if (n < 0) {
    return -1;
  }
  int rc = 0;
  for (int i = 0; i < n; i++) {
    const struct dirent* e = list[i];
    int isDir = e->d_type == DT_DIR;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (rc == 0 && isDir && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      rc = watchTree(fd, path);
    }
    free(list[i]);
  }
  free(list);
  return rc;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: refloop ROOT BUILD PROGRAM\n");
    return 2;
  }
  build = argv[2];
  program = argv[3];
  cycle();
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || watchTree(fd, argv[1]) != 0) {
    return 1;
  }
  char buf[64 * 1024] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return 1;
    }
    for (char* p = buf; p < buf + n;) {
      const struct inotify_event* ev = (const struct inotify_event*)p;
      if (ev->mask & IN_MODIFY) {
        cycle();
      }
      p += sizeof *ev + ev->len;
    }
  }
}
