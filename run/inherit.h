// Starting a program that inherits the held listening sockets, with their socket-activation
// environment.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace frelvo::run {

// Listening sockets handed to every started program: fds[i] becomes its
// descriptor 3 + i, and names[i] the i-th name in LISTEN_FDNAMES.
struct HeldSockets {
  std::vector<int> fds;
  std::vector<std::string> names;
};

// The environment a program with sockets gets: the tool's own without any
// LISTEN_FDS, LISTEN_PID or LISTEN_FDNAMES it holds, followed by
// "LISTEN_FDS=<count>", "LISTEN_FDNAMES=<names joined by ':'>" and
// "LISTEN_PID=" followed by room for a pid, which the child fills in.
class ListenEnvironment {
 public:
  ListenEnvironment(char* const* environ, const HeldSockets& sockets);
  ListenEnvironment(const ListenEnvironment&) = delete;
  ListenEnvironment& operator=(const ListenEnvironment&) = delete;

  // Null-terminated, for execve. Valid as long as this object.
  char* const* envp() const { return envp_.data(); }
  // Where the pid's decimal digits and a NUL go: room for 20 digits and the NUL.
  char* pidDigits() { return pidEntry_.data() + kPidPrefixSize; }

  static constexpr size_t kPidPrefixSize = 11;  // "LISTEN_PID="

 private:
  std::string fdsEntry_;
  std::string namesEntry_;
  std::string pidEntry_;
  std::vector<char*> envp_;
};

// Starts the program of pieces as startProcess does (same lookup, signal
// reset, streams, working directory, process group, error texts), with the
// held sockets as its descriptors 3, 4, … (close-on-exec cleared, every other
// descriptor of the tool closed by its own close-on-exec) and the environment
// of ListenEnvironment, LISTEN_PID being the program's own pid. It is set in
// the child between its vfork and its exec, which posix_spawn cannot do.
// envp, when not null, takes the place of the tool's environment there.
// With no sockets this is startProcess itself: same descriptors, environment
// and start.
std::pair<int, platform::Error> startProcessWithSockets(const std::vector<std::string>& pieces,
                                                        const HeldSockets& sockets,
                                                        char* const* envp = nullptr);

}  // namespace frelvo::run
