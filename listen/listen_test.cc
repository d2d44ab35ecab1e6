// Tests of listen entries: parsing, the sockets made, and every refusal.
#include "listen/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace frelvo::listen {
namespace {

using frelvo::testing::TempDir;
using Kind = Address::Kind;

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(ParseAddress, Entries) {
  struct Case {
    std::string entry;
    Kind kind;
    std::string host;
    int port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", Kind::kTcp, "127.0.0.1", 8080, ""},
      {"[::1]:8080", Kind::kTcp, "::1", 8080, ""},
      {"localhost:8080", Kind::kTcp, "localhost", 8080, ""},
      {":8080", Kind::kTcp, "", 8080, ""},
      {"127.0.0.1:0", Kind::kTcp, "127.0.0.1", 0, ""},
      {"0.0.0.0:65535", Kind::kTcp, "0.0.0.0", 65535, ""},
      {"unix:/run/app.sock", Kind::kUnix, "", 0, "/run/app.sock"},
      {"unix:rel/app.sock", Kind::kUnix, "", 0, "rel/app.sock"},
      {"unix:/a:b", Kind::kUnix, "", 0, "/a:b"},
  };
  for (const auto& c : cases) {
    auto [addr, err] = ParseAddress(c.entry);
    EXPECT_FALSE(err) << c.entry << ": " << err.text();
    EXPECT_EQ(addr, (Address{c.kind, c.entry, c.host, c.port, c.path})) << c.entry;
  }
}

TEST(ParseAddress, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: missing port in address"},
      {"", "listen tcp : missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:0080000", "listen tcp 127.0.0.1:0080000: invalid port"},
      {"localhost:http", "listen tcp localhost:http: invalid port"},
      {"[]:8080", "listen tcp []:8080: empty host in brackets"},
      {"[::1:8080", "listen tcp [::1:8080: missing ']' in address"},
      {"a]:8080", "listen tcp a]:8080: unexpected bracket in address"},
      {"::1:8080", "listen tcp ::1:8080: too many colons in address"},
      {"udp:127.0.0.1:53", "listen udp:127.0.0.1:53: unknown scheme \"udp\""},
      {"tcp://127.0.0.1:80", "listen tcp://127.0.0.1:80: unknown scheme \"tcp\""},
      {"file:/tmp/s", "listen file:/tmp/s: unknown scheme \"file\""},
      {"unix:", "listen unix : missing path"},
      {std::string("unix:/a\0b", 9), std::string("listen unix /a\0b: path holds a NUL byte", 39)},
  };
  for (const auto& [entry, want] : cases) {
    EXPECT_EQ(ParseAddress(entry).second.text(), want) << entry;
  }
}

// Names hold no ":" (the list's separator) and only printable ASCII, at most 255 bytes.
TEST(FdName, SeparatorAndUnprintableBytesBecomeUnderscores) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8080", "127.0.0.1_8080"},
      {"[::1]:8080", "[__1]_8080"},
      {":8080", "_8080"},
      {"unix:/run/my app.sock", "unix_/run/my app.sock"},
      {"unix:/tmp/caf\xc3\xa9\t.sock", "unix_/tmp/caf___.sock"},
      {"unix:/" + std::string(300, 'a'), "unix_/" + std::string(249, 'a')},
  };
  for (const auto& [entry, want] : cases) {
    EXPECT_EQ(FdName(entry), want) << entry;
  }
}

TEST(Sockets, TcpSocketsListenInOrderAndCloseOnExec) {
  auto [sockets, err] = Sockets::Open({"127.0.0.1:0", "[::1]:0", ":0", "localhost:0"});
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(sockets.fds().size(), 4u);
  EXPECT_EQ(sockets.names(),
            (std::vector<std::string>{"127.0.0.1_0", "[__1]_0", "_0", "localhost_0"}));
  const std::vector<int> families = {AF_INET, AF_INET6, AF_INET6, AF_INET};
  for (size_t i = 0; i < sockets.fds().size(); ++i) {
    int fd = sockets.fds()[i];
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << i;
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1) << i;
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1) << i;
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_DOMAIN), families[i]) << i;
  }
  // The wildcard takes IPv4 as well.
  EXPECT_EQ(intOption(sockets.fds()[2], IPPROTO_IPV6, IPV6_V6ONLY), 0);

  // A connection waits in the accept queue although nobody accepts yet.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(boundPort(sockets.fds()[0])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = accept4(sockets.fds()[0], nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  close(accepted);
  close(client);
}

TEST(Sockets, AddressInUseClosesTheSocketsMadeBefore) {
  auto [first, err] = Sockets::Open({"127.0.0.1:0"});
  ASSERT_FALSE(err) << err.text();
  std::string taken = "127.0.0.1:" + std::to_string(boundPort(first.fds()[0]));
  int before = openDescriptors();
  auto [second, err2] = Sockets::Open({"127.0.0.1:0", taken});
  EXPECT_EQ(err2.text(), "listen tcp " + taken + ": bind: address already in use");
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(openDescriptors(), before);
  // A bad entry anywhere in the list stops everything before a socket is made.
  EXPECT_EQ(Sockets::Open({taken, "127.0.0.1:99999"}).second.text(),
            "listen tcp 127.0.0.1:99999: invalid port");
}

TEST(Sockets, HostThatDoesNotResolve) {
  std::string text = Sockets::Open({"nosuch.invalid:8080"}).second.text();
  // The resolver's answer, when it has one, is that the name has no address.
  EXPECT_TRUE(text.starts_with("listen tcp nosuch.invalid:8080: lookup nosuch.invalid: ")) << text;
  EXPECT_TRUE(text.ends_with(": no such host") || text.find("resolution") != std::string::npos)
      << text;
}

// A port below the unprivileged start, opened by a user: the call runs in a
// child that gives up root first.
TEST(Sockets, PrivilegedPortForAUser) {
  std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int first = 1024;
  start >> first;
  if (first <= 80) {
    GTEST_SKIP() << "every port is open to users here";
  }
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
      _exit(2);
    }
    std::string text = Sockets::Open({"127.0.0.1:80"}).second.text();
    _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "listen tcp 127.0.0.1:80: bind: permission denied");
}

TEST(Sockets, PathSocketReplacesAnOldSocketFile) {
  TempDir dir;
  std::string path = dir / "app.sock";
  {
    auto [old, err] = Sockets::Open({"unix:" + path});
    ASSERT_FALSE(err) << err.text();
  }
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);  // left behind by the closed socket
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  auto [sockets, err] = Sockets::Open({"unix:" + path});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(sockets.names(), std::vector<std::string>{"unix_" + path});
  EXPECT_NE(fcntl(sockets.fds()[0], F_GETFD) & FD_CLOEXEC, 0);
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  path.copy(to.sun_path, sizeof to.sun_path - 1);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  close(client);
}

TEST(Sockets, PathSocketRefusals) {
  TempDir dir;
  std::ofstream(dir / "file") << "mine\n";
  std::filesystem::create_directory(dir / "adir");
  std::string tooLong = "/tmp/" + std::string(103, 'x');  // 108 bytes: no room for the NUL
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "file", "file exists and is not a socket"},
      {dir / "adir", "file exists and is not a socket"},
      {dir / "missing/app.sock", "bind: no such file or directory"},
      {tooLong, "path too long (longer than 107 bytes)"},
  };
  for (const auto& [path, reason] : cases) {
    EXPECT_EQ(Sockets::Open({"unix:" + path}).second.text(), "listen unix " + path + ": " + reason);
  }
  EXPECT_EQ(std::ifstream(dir / "file").rdbuf()->sgetc(), 'm');  // left alone
}

}  // namespace
}  // namespace frelvo::listen
