// A program for the proxy tests: takes one connection from the listening
// socket it inherited on descriptor 3, closes it and ends, so that the
// socket goes on queueing connections that no program will take.
#include <sys/socket.h>
#include <unistd.h>

int main() {
  int fd = accept(3, nullptr, nullptr);
  if (fd < 0) {
    return 1;
  }
  close(fd);
  return 0;
}
