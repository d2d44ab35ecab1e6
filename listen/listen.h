// The held listening sockets: entries of the listen key parsed into addresses, and the sockets made
// from them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace frelvo::listen {

// One entry of the listen key.
struct Address {
  enum class Kind { kTcp, kUnix };
  Kind kind = Kind::kTcp;
  std::string entry;  // as written, used in error texts
  std::string host;   // kTcp: brackets removed; "" for every interface
  int port = 0;       // kTcp
  std::string path;   // kUnix: the socket file, relative to the working directory unless absolute

  bool operator==(const Address&) const = default;
};

// Parses "host:port", "[ipv6]:port", ":port" (every interface) or
// "unix:/path". Errors name the entry and the reason, e.g.
// "listen tcp 127.0.0.1:99999: invalid port", "listen tcp 127.0.0.1: missing
// port in address", "listen tcp []:80: empty host in brackets",
// `listen udp:1.2.3.4:53: unknown scheme "udp"`.
std::pair<Address, platform::Error> ParseAddress(std::string_view entry);

// The name a socket of entry gets in LISTEN_FDNAMES: the entry with each ":"
// (the list's separator, which every TCP entry holds) and each byte outside
// printable ASCII written as "_", cut to 255 bytes, so that readers of the
// socket-activation names take the list as valid: "127.0.0.1:8080" is
// "127.0.0.1_8080", "unix:/run/app.sock" is "unix_/run/app.sock".
std::string FdName(std::string_view entry);

// The backlog every socket listens with: the kernel's limit for this network
// namespace, /proc/sys/net/core/somaxconn, which an administrator may have
// raised above the compile-time SOMAXCONN and which the kernel would clamp any
// larger value to anyway; SOMAXCONN when the file cannot be read.
int Backlog();

// Listening sockets, each close-on-exec, closed when the owner goes. The tool
// makes them once, before the first build, and holds them for its whole life,
// so connections that arrive while no program accepts wait in the kernel's
// accept queue instead of being refused.
class Sockets {
 public:
  Sockets() = default;
  ~Sockets();
  Sockets(Sockets&& other) noexcept;
  Sockets& operator=(Sockets&& other) noexcept;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  // Parses every entry, then makes one listening socket per entry in order:
  // TCP with SO_REUSEADDR (a wildcard IPv6 socket also takes IPv4), a path
  // socket after replacing a socket file already at the path. On the first
  // failure the sockets made so far are closed and the error returned, e.g.
  // "listen tcp 127.0.0.1:8080: bind: address already in use", "listen tcp
  // nosuch.invalid:80: lookup nosuch.invalid: no such host", "listen unix
  // /run/x.sock: file exists and is not a socket".
  static std::pair<Sockets, platform::Error> Open(const std::vector<std::string>& entries);

  bool empty() const { return fds_.empty(); }
  // The descriptors, in the order of the entries.
  const std::vector<int>& fds() const { return fds_; }
  // The sockets' names (FdName of each entry), in the same order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  void closeAll();

  std::vector<int> fds_;
  std::vector<std::string> names_;
};

}  // namespace frelvo::listen
