// Tests of starting a program with the held sockets: its descriptors, its LISTEN_ variables, its
// signals.
#include "run/inherit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "listen/listen.h"
#include "run/exec.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"

extern char** environ;

namespace frelvo::run {
namespace {

using frelvo::testing::ReadFile;
using frelvo::testing::ScopedEnv;
using frelvo::testing::TempDir;
using frelvo::testing::WriteFile;
using Pieces = std::vector<std::string>;

const std::string kHelper = RUN_TEST_HELPER;

HeldSockets held(const listen::Sockets& sockets) {
  return {sockets.fds(), sockets.names()};
}

struct Report {
  int pid = -1;
  std::string text;  // the lines after "pid N"
};

// What the helper's "--listen" mode reports, as started by start and waited for.
Report reportOf(const std::function<std::pair<int, platform::Error>(const Pieces&)>& start) {
  TempDir dir;
  auto [pid, err] = start({kHelper, "--listen", dir / "report"});
  EXPECT_FALSE(err) << err.text();
  EXPECT_GT(pid, 0);
  int status = -1;
  if (pid > 0) {
    waitpid(pid, &status, 0);
  }
  EXPECT_EQ(status, 0);
  std::string report = ReadFile(dir / "report");
  // "pid N" first: the report names the pid that the start returned.
  EXPECT_TRUE(report.starts_with("pid " + std::to_string(pid) + "\n")) << report;
  return {pid, report.substr(report.find('\n') + 1)};
}

std::string listening(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ss.ss_family == AF_INET ? "listening 127.0.0.1:" + std::to_string(port)
                                 : "listening [::1]:" + std::to_string(port);
}

// "fd N not listening" for each descriptor above last that this process
// leaves open across an exec (none under ctest; a shell may leak some).
std::string inheritedAbove(int last) {
  std::string out;
  for (int fd = last + 1; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
      out += "fd " + std::to_string(fd) + " not listening\n";
    }
  }
  return out;
}

// The sockets land on 3, 4, … in list order, nothing else is inherited, and
// LISTEN_PID is the program's own pid (checked by reportOf), whatever the
// tool's own environment held.
TEST(StartWithSocketsTest, DescriptorsAndEnvironment) {
  TempDir dir;
  auto [sockets, err] = listen::Sockets::Open({"127.0.0.1:0", "[::1]:0", "unix:" + dir / "s"});
  ASSERT_FALSE(err) << err.text();
  ScopedEnv staleFds("LISTEN_FDS", "9");
  ScopedEnv stalePid("LISTEN_PID", "1");
  ScopedEnv staleNames("LISTEN_FDNAMES", "old");
  Report report =
      reportOf([&](const Pieces& p) { return startProcessWithSockets(p, held(sockets)); });
  EXPECT_EQ(report.text, "fd 3 " + listening(sockets.fds()[0]) + "\nfd 4 " +
                             listening(sockets.fds()[1]) + "\nfd 5 listening unix:" + dir / "s" +
                             "\n" + inheritedAbove(5) +
                             "LISTEN_FDS=3\nLISTEN_PID=" + std::to_string(report.pid) +
                             "\nLISTEN_FDNAMES=127.0.0.1_0:[__1]_0:unix_" + dir / "s" + "\n");
}

// Sockets in the opposite order of their numbers still arrive in list
// order. In a fresh test process they are 3 and 4 themselves, the targets.
TEST(StartWithSocketsTest, SocketsOnTheTargetNumbersSwap) {
  auto [sockets, err] = listen::Sockets::Open({"127.0.0.1:0", "127.0.0.1:0"});
  ASSERT_FALSE(err) << err.text();
  HeldSockets reversed{{sockets.fds()[1], sockets.fds()[0]}, {"b", "a"}};
  std::string report =
      reportOf([&](const Pieces& p) { return startProcessWithSockets(p, reversed); }).text;
  EXPECT_TRUE(report.starts_with("fd 3 " + listening(sockets.fds()[1]) + "\nfd 4 " +
                                 listening(sockets.fds()[0]) + "\n"))
      << report;
  EXPECT_NE(report.find("LISTEN_FDS=2\n"), std::string::npos) << report;
  EXPECT_NE(report.find("LISTEN_FDNAMES=b:a\n"), std::string::npos) << report;
}

// No sockets: the plain start, with the tool's environment untouched.
TEST(StartWithSocketsTest, NoSocketsIsThePlainStart) {
  ScopedEnv stale("LISTEN_PID", "1");
  std::string plain = reportOf([](const Pieces& p) { return startProcess(p); }).text;
  std::string none = reportOf([](const Pieces& p) { return startProcessWithSockets(p, {}); }).text;
  EXPECT_EQ(none, plain);
  EXPECT_NE(none.find("LISTEN_FDS unset\nLISTEN_PID=1\nLISTEN_FDNAMES unset\n"), std::string::npos)
      << none;
}

TEST(StartWithSocketsTest, StartFailuresAsForThePlainStartAndNoChildLeft) {
  TempDir dir;
  WriteFile(dir / "noexec", "#!/bin/sh\n", 0644);
  WriteFile(dir / "badformat",
            "\x7f"
            "ELF junk",
            0755);
  auto [sockets, err] = listen::Sockets::Open({"127.0.0.1:0"});
  ASSERT_FALSE(err) << err.text();
  ScopedEnv path("PATH", dir.path());
  for (const Pieces& pieces : std::vector<Pieces>{
           {dir / "missing"}, {dir / "noexec"}, {dir / "badformat"}, {"noexec"}, {""}}) {
    auto [wantPid, want] = startProcess(pieces);
    auto [pid, got] = startProcessWithSockets(pieces, held(sockets));
    EXPECT_EQ(pid, -1) << pieces[0];
    EXPECT_EQ(wantPid, -1) << pieces[0];
    EXPECT_EQ(got.text(), want.text()) << pieces[0];
    EXPECT_FALSE(got.text().empty()) << pieces[0];
  }
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // both starts reaped their failed children
  EXPECT_EQ(errno, ECHILD);
}

// The SigBlk, SigIgn and SigCgt lines of a /proc/PID/status text.
std::string signalLines(const std::string& status) {
  std::istringstream in(status);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") || line.starts_with("SigCgt:")) {
      out += line + "\n";
    }
  }
  return out;
}

// Runs cat /proc/self/status through start with stdout into a file; returns its signal lines.
std::string signalsOf(const std::function<std::pair<int, platform::Error>(const Pieces&)>& start) {
  TempDir dir;
  int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(fd, STDOUT_FILENO);
  auto [pid, err] = start({"/bin/cat", "/proc/self/status"});
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  if (pid > 0) {
    waitpid(pid, nullptr, 0);
  }
  return signalLines(ReadFile(dir / "out"));
}

// With SIGHUP ignored, SIGUSR1 caught and SIGUSR2 blocked, the program gets
// the signals exactly as the plain start gives them. In a fresh process,
// whose dispositions are set before its first start.
[[noreturn]] void compareSignals() {
  signal(SIGHUP, SIG_IGN);
  signal(SIGUSR1, [](int) {});
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  auto [sockets, err] = listen::Sockets::Open({"127.0.0.1:0"});
  std::string plain = signalsOf([](const Pieces& p) { return startProcess(p); });
  std::string with =
      signalsOf([&](const Pieces& p) { return startProcessWithSockets(p, held(sockets)); });
  fprintf(stderr, "plain:\n%swith sockets:\n%s", plain.c_str(), with.c_str());
  exit(!err && !plain.empty() && plain.find("SigCgt:\t0000000000000000") != std::string::npos &&
               with == plain
           ? 0
           : 1);
}

TEST(StartWithSocketsTest, SignalsAsForThePlainStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(compareSignals(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace frelvo::run
