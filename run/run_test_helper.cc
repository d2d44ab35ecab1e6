// A program for the run tests: writes its arguments, argument zero first,
// each followed by a NUL byte, to standard output. With the single argument
// "--fds" it writes instead the descriptors above 2 it inherited, one per line.
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  std::string out;
  if (argc == 2 && std::string(argv[1]) == "--fds") {
    for (int fd = 3; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) {
        out += std::to_string(fd) + "\n";
      }
    }
  } else {
    for (int i = 0; i < argc; ++i) {
      out += argv[i];
      out.push_back('\0');
    }
  }
  return write(STDOUT_FILENO, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
}
