// A program for the run tests: writes its arguments, argument zero first,
// each followed by a NUL byte, to standard output. With the single argument
// "--fds" it writes instead the descriptors above 2 it inherited, one per line.
// With "--listen FILE" it writes into FILE its pid, each inherited descriptor
// above 2 with the address it listens on, and its LISTEN_ variables. With
// "--env FILE" it writes into FILE its environment, one entry per line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// "listening 127.0.0.1:PORT", "listening [::1]:PORT", "listening unix:PATH" or "not listening".
std::string listensOn(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || on != 1) {
    return "not listening";
  }
  sockaddr_storage ss{};
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return "listening " + std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "listening [" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "listening unix:" + std::string(reinterpret_cast<sockaddr_un*>(&ss)->sun_path);
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  std::string out;
  if (argc == 3 && std::string(argv[1]) == "--env") {
    for (char** e = environ; *e != nullptr; ++e) {
      out += std::string(*e) + "\n";
    }
    std::ofstream(argv[2], std::ios::trunc) << out;
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--listen") {
    out = "pid " + std::to_string(getpid()) + "\n";
    for (int fd = 3; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) {
        out += "fd " + std::to_string(fd) + " " + listensOn(fd) + "\n";
      }
    }
    for (const char* name : {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"}) {
      const char* value = getenv(name);
      out += std::string(name) + (value ? "=" + std::string(value) : " unset") + "\n";
    }
    std::ofstream(argv[2], std::ios::trunc) << out;
    return 0;
  }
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
