// Parsing listen entries and making the listening sockets.
#include "listen/listen.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <climits>

#include "platform/fd.h"
#include "platform/file.h"

namespace frelvo::listen {

namespace {

// Turns listen entries such as "host:port" or "unix:/path" into listening sockets. Sockets::Open
// parses the whole list with ParseAddress, then hands each Address to listenUnix or listenTcp
// according to its kind. Both return a raw descriptor, which the Sockets object takes over and
// closes when it is destroyed. Its two vectors run in parallel: the same index gives a descriptor
// and the name FdName made from its entry. Failures travel as the platform::Error half of a pair,
// next to -1 or an unusable value.
constexpr std::string_view kUnixPrefix = "unix:";

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A URI scheme's shape: a letter, then letters, digits, "+", "-" or ".".
bool isSchemeName(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    return false;
  }
  return s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
         std::string_view::npos;
}

platform::Error tcpError(std::string_view entry, std::string_view reason) {
  return platform::Errorf("listen tcp {}: {}", entry, reason);
}

platform::Error unixError(std::string_view path, std::string_view reason) {
  return platform::Errorf("listen unix {}: {}", path, reason);
}

// The lower-case text of a getaddrinfo failure, Go's "no such host" for a name that has no address.
std::string lookupText(int rc, int errnum) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    return "no such host";
  }
  // EAI_SYSTEM puts the cause in errno, so the caller has to pass errno as getaddrinfo left it.
  if (rc == EAI_SYSTEM) {
    return platform::ErrnoText(errnum);
  }
  std::string text = gai_strerror(rc);
  // Only the first letter is lowered, so that the text reads on after "lookup HOST: " while names
  // further in keep their capitals.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The address to bind for host and port: the wildcard for "" (IPv6 when the
// system has it, taking IPv4 too), else the host's first IPv4 address, else
// its first IPv6 one.
std::pair<sockaddr_storage, platform::Error> resolve(const Address& addr, socklen_t& len) {
  sockaddr_storage ss{};
  // This branch gives the IPv6 wildcard without testing for IPv6; listenTcp swaps in the IPv4 one
  // when the socket can't be made.
  if (addr.host.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(addr.port));
    len = sizeof(sockaddr_in6);
    return {ss, platform::Error()};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(addr.port);
  int rc = getaddrinfo(addr.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return {ss,
            tcpError(addr.entry, fmt::format("lookup {}: {}", addr.host, lookupText(rc, errno)))};
  }
  const addrinfo* pick = nullptr;
  // The first IPv6 address is only remembered, while an IPv4 one ends the search: for a list of
  // IPv6, IPv4, IPv6 the second is picked.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) {
      pick = ai;
    }
  }
  if (pick == nullptr) {
    freeaddrinfo(list);
    return {ss, tcpError(addr.entry, fmt::format("lookup {}: no such host", addr.host))};
  }
  // The address belongs to the list, so it is copied out before freeaddrinfo.
  memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  len = pick->ai_addrlen;
  freeaddrinfo(list);
  return {ss, platform::Error()};
}

std::pair<int, platform::Error> listenTcp(const Address& addr) {
  socklen_t len = 0;
  auto [ss, err] = resolve(addr, len);
  if (err) {
    return {-1, err};
  }
  platform::Fd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Only the wildcard may change family. A host that resolved to an IPv6 address reports the
  // socket error instead.
  if (!fd.valid() && addr.host.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 here: every interface means every IPv4 one.
    ss = {};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(static_cast<uint16_t>(addr.port));
    len = sizeof(sockaddr_in);
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd.valid()) {
    return {-1, tcpError(addr.entry, platform::SyscallError("socket", errno).text())};
  }
  int on = 1;
  int off = 0;
  // SO_REUSEADDR lets a restart bind while connections of the previous run linger in TIME_WAIT.
  // IPV6_V6ONLY is cleared explicitly because its default is a system setting; the family test
  // skips it after the IPv4 fallback, where the option doesn't apply.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (ss.ss_family == AF_INET6 && addr.host.empty() &&
       setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    return {-1, tcpError(addr.entry, platform::SyscallError("setsockopt", errno).text())};
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return {-1, tcpError(addr.entry, platform::SyscallError("bind", errno).text())};
  }
  // The leading :: is needed: inside this namespace a plain "listen" names the namespace, not the
  // system call.
  if (::listen(fd.get(), Backlog()) != 0) {
    return {-1, tcpError(addr.entry, platform::SyscallError("listen", errno).text())};
  }
  return {fd.release(), platform::Error()};
}

std::pair<int, platform::Error> listenUnix(const Address& addr) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating NUL, which the zeroed struct supplies: with
  // a sun_path of 108 bytes, 107 are accepted and 108 refused.
  if (addr.path.size() >= sizeof sun.sun_path) {
    return {-1, unixError(addr.path, fmt::format("path too long (longer than {} bytes)",
                                                 sizeof sun.sun_path - 1))};
  }
  memcpy(sun.sun_path, addr.path.data(), addr.path.size());
  struct stat st;
  // lstat doesn't follow a symbolic link, so a link at this path counts as a non-socket and is
  // refused. When lstat fails, usually because nothing is there, bind reports whatever is really
  // wrong. An existing socket file has to go first, since bind fails on a path that exists.
  if (lstat(addr.path.c_str(), &st) == 0) {
    // A socket file left by an earlier run is replaced; anything else is the user's.
    if (!S_ISSOCK(st.st_mode)) {
      return {-1, unixError(addr.path, "file exists and is not a socket")};
    }
    if (unlink(addr.path.c_str()) != 0) {
      return {-1, unixError(addr.path, platform::SyscallError("unlink", errno).text())};
    }
  }
  platform::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return {-1, unixError(addr.path, platform::SyscallError("socket", errno).text())};
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) {
    return {-1, unixError(addr.path, platform::SyscallError("bind", errno).text())};
  }
  if (::listen(fd.get(), Backlog()) != 0) {
    return {-1, unixError(addr.path, platform::SyscallError("listen", errno).text())};
  }
  return {fd.release(), platform::Error()};
}

}  // namespace

std::string FdName(std::string_view entry) {
  // The longest name the socket-activation convention accepts.
  constexpr size_t kMaxName = 255;
  std::string name(entry.substr(0, kMaxName));
  for (char& c : name) {
    if (c == ':' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      c = '_';
    }
  }
  return name;
}

// Splits an entry without touching the network or the file system. "[::1]:8080" gives host "::1"
// and port 8080; ":8080" gives an empty host, which means the wildcard. Host and port are filled
// in only on success, but entry is set in every case.
std::pair<Address, platform::Error> ParseAddress(std::string_view entry) {
  Address addr;
  addr.entry = std::string(entry);
  // This has to come before the scheme test, which would reject "unix:/path" as an unknown scheme.
  if (entry.starts_with(kUnixPrefix)) {
    addr.kind = Address::Kind::kUnix;
    addr.path = std::string(entry.substr(kUnixPrefix.size()));
    if (addr.path.empty()) {
      return {addr, unixError(addr.path, "missing path")};
    }
    // The system calls take a C string and would stop at the NUL, acting on a shorter path than
    // the one given.
    if (addr.path.find('\0') != std::string::npos) {
      return {addr, unixError(addr.path, "path holds a NUL byte")};
    }
    return {addr, platform::Error()};
  }
  // "udp:host:port", "http://host", "file:/x": a scheme other than unix.
  if (size_t colon = entry.find(':'); colon != std::string_view::npos) {
    std::string_view rest = entry.substr(colon + 1);
    std::string_view scheme = entry.substr(0, colon);
    // A host can look like a scheme, so what follows the first colon decides: "localhost:80"
    // leaves "80" and passes on, "udp:host:53" leaves "host:53" and is refused.
    if (isSchemeName(scheme) && rest.find_first_of(":/") != std::string_view::npos) {
      return {addr, platform::Errorf("listen {}: unknown scheme {}", entry,
                                     fmt::format("\"{}\"", scheme))};
    }
  }
  // The last colon is the one before the port, as a bracketed IPv6 host has colons of its own.
  size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) {
    return {addr, tcpError(entry, "missing port in address")};
  }
  std::string_view host = entry.substr(0, colon);
  std::string_view port = entry.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return {addr, tcpError(entry, "missing ']' in address")};
    }
    host = host.substr(1, host.size() - 2);
    // An empty host would mean every interface, so "[]:80" is refused rather than read as ":80".
    if (host.empty()) {
      return {addr, tcpError(entry, "empty host in brackets")};
    }
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return {addr, tcpError(entry, "unexpected bracket in address")};
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 host needs brackets: "::1:80" splits into "::1" and "80" and ends here.
    return {addr, tcpError(entry, "too many colons in address")};
  }
  if (port.empty()) {
    return {addr, tcpError(entry, "missing port in address")};
  }
  int value = 0;
  // from_chars alone would accept "-1" and read "80x" as 80, hence the digit test first. "99999"
  // passes the length test and fails the range; "0" is valid and lets the kernel choose a port.
  if (!isDigits(port) || port.size() > 5 ||
      std::from_chars(port.data(), port.data() + port.size(), value).ec != std::errc() ||
      value > 65535) {
    return {addr, tcpError(entry, "invalid port")};
  }
  addr.host = std::string(host);
  addr.port = value;
  return {addr, platform::Error()};
}

// Reads the kernel's limit afresh on each call. Parsing stops at the newline, so "4096\n" gives
// 4096; an unreadable, malformed or non-positive value falls back to the SOMAXCONN constant.
int Backlog() {
  auto [text, err] = platform::ReadFile("/proc/sys/net/core/somaxconn");
  long value = 0;
  const char* end = text.data() + text.size();
  if (!err && std::from_chars(text.data(), end, value).ec == std::errc() && value > 0) {
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
  }
  return SOMAXCONN;
}

Sockets::~Sockets() {
  closeAll();
}

Sockets::Sockets(Sockets&& other) noexcept
    : fds_(std::move(other.fds_)), names_(std::move(other.names_)) {
  other.fds_.clear();
  other.names_.clear();
}

Sockets& Sockets::operator=(Sockets&& other) noexcept {
  // Without this test a self-move would close the object's own sockets.
  if (this != &other) {
    closeAll();
    fds_ = std::move(other.fds_);
    names_ = std::move(other.names_);
    // A vector's contents after being moved from by assignment are unspecified; a descriptor left
    // there would be closed by both objects.
    other.fds_.clear();
    other.names_.clear();
  }
  return *this;
}

// Clearing afterwards makes a repeated call harmless: a closed number may already belong to
// another file.
void Sockets::closeAll() {
  for (int fd : fds_) {
    close(fd);
  }
  fds_.clear();
  names_.clear();
}

// All or nothing, in the order of the entries: a mistake in the last one is found before any
// socket file is replaced or port bound. An empty list gives an empty Sockets and no error.
std::pair<Sockets, platform::Error> Sockets::Open(const std::vector<std::string>& entries) {
  // Every entry parses before the first socket is made.
  std::vector<Address> addrs;
  addrs.reserve(entries.size());
  for (const auto& entry : entries) {
    auto [addr, err] = ParseAddress(entry);
    if (err) {
      return {Sockets(), err};
    }
    addrs.push_back(std::move(addr));
  }
  Sockets sockets;
  for (const auto& addr : addrs) {
    auto [fd, err] = addr.kind == Address::Kind::kUnix ? listenUnix(addr) : listenTcp(addr);
    if (err) {
      return {Sockets(), err};  // the ones made so far close with sockets
    }
    // From here sockets owns the descriptor; both vectors grow together to keep their indexes
    // matched.
    sockets.fds_.push_back(fd);
    sockets.names_.push_back(FdName(addr.entry));
  }
  return {std::move(sockets), platform::Error()};
}

}  // namespace frelvo::listen
