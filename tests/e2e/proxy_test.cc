// The proxy keys with the built binary: refusals before anything is built, the one log line at
// its start and none for a browser's connection, and a program that ended known.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string config(const std::string& dir, const std::string& keys) {
  return "buildcmd = \"./build.sh\"\nexcludedir = [\"tmp\"]\nprojectdir = \"" + dir +
         "\"\nruncmd = \"/bin/true\"\n" + keys;
}

TEST(ProxyE2eTest, RefusalsEndTheToolBeforeTheFirstBuild) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"proxy = \"127.0.0.1:3000\"\n", "proxyTarget: required when listen has no TCP entry"},
      {"proxy = \"127.0.0.1:3000\"\nlisten = [\"unix:app.sock\"]\n",
       "proxyTarget: required when listen has no TCP entry"},
      {"proxy = 3000\nproxyTarget = \"127.0.0.1:8080\"\n", "proxy: want a string, got an integer"},
      {"proxy = \"127.0.0.1:99999\"\nproxyTarget = \"127.0.0.1:8080\"\n",
       "listen tcp 127.0.0.1:99999: invalid port"},
      {"proxy = \"127.0.0.1:3000\"\nproxyTarget = \"127.0.0.1\"\n",
       "listen tcp 127.0.0.1: missing port in address"},
  };
  for (const auto& [keys, want] : cases) {
    TempDir dir;
    dir.Write("build.sh", "#!/bin/sh\ntouch built\n", 0755);
    dir.Write(".frelvo.toml", config(dir.path(), keys));
    Result r = RunFrelvo({"run"}, dir.path());
    EXPECT_EQ(r.status, 1) << keys;
    EXPECT_EQ(r.out.find(kRebuildingText), std::string::npos) << r.out;
    EXPECT_EQ(MaskTimes(r.err), "TS " + want + "\n") << keys;
    EXPECT_FALSE(fs::exists(dir.path() + "/built")) << keys;
  }
}

TEST(ProxyE2eTest, OneLineAtStartNoneForABrowser) {
  TempDir dir;
  dir.Write("build.sh", "#!/bin/sh\nexit 0\n", 0755);
  const std::string proxy = "127.0.0.1:" + std::to_string(freePort());
  const std::string target = "127.0.0.1:" + std::to_string(freePort());
  dir.Write(".frelvo.toml",
            config(dir.path(), "proxy = \"" + proxy + "\"\nlisten = [\"" + target + "\"]\n"));
  Background b({"run"}, dir.path());
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText)) << b.Err();

  // A browser's event stream opens and closes.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(proxy.substr(proxy.find(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /__frelvo/events HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[512];
  EXPECT_GT(read(fd, buf, sizeof buf), 0);
  close(fd);
  std::this_thread::sleep_for(200ms);  // time for a line that must not come

  EXPECT_EQ(MaskTimes(b.Err()),
            "TS proxy listening on http://" + proxy + "/, forwarding to " + target + "\n");
}

int dialLoopback(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An open event stream on proxy, and what it has received.
class EventStream {
 public:
  explicit EventStream(const std::string& proxy) : fd_(dialLoopback(proxy)) {
    const std::string req = "GET /__frelvo/events HTTP/1.1\r\nHost: x\r\n\r\n";
    if (fd_ < 0 || write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      ADD_FAILURE() << "no event stream on " << proxy;
    }
  }
  ~EventStream() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // Reads until the stream holds want, for at most 10 s.
  bool WaitFor(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got_.find(want) == std::string::npos) {
      if (fd_ < 0 || std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      char buf[4096];
      if (poll(&p, 1, 100) > 0) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
          return false;
        }
        got_.append(buf, n);
      }
    }
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  std::string got_;
};

// A failed preBuild command reaches the pages as a failed build does, also
// one that connects after it.
TEST(ProxyE2eTest, FailedPreBuildIsShownAboveThePage) {
  TempDir dir;
  dir.Write("build.sh", "#!/bin/sh\ntouch built\n", 0755);
  dir.Write("gen.sh", "#!/bin/sh\necho 'gen: no such table'\nexit 1\n", 0755);
  const std::string proxy = "127.0.0.1:" + std::to_string(freePort());
  const std::string target = "127.0.0.1:" + std::to_string(freePort());
  dir.Write(".frelvo.toml", config(dir.path(), "proxy = \"" + proxy + "\"\nlisten = [\"" + target +
                                                   "\"]\npreBuild = [\"./gen.sh\"]\n"));
  Background b({"run"}, dir.path());
  ASSERT_TRUE(b.WaitErr("preBuild ")) << b.Err();
  EXPECT_EQ(MaskTimes(b.Err()).substr(MaskTimes(b.Err()).find('\n') + 1),
            "TS preBuild \"./gen.sh\" failed: CombinedOutput failed: exit status 1; output: gen: "
            "no such table\n\n");
  EXPECT_FALSE(fs::exists(dir.path() + "/built")) << "the build ran after a failed preBuild";
  EventStream page(proxy);
  EXPECT_TRUE(page.WaitFor("preBuild &quot;./gen.sh&quot; failed")) << page.got();
  EXPECT_TRUE(page.WaitFor("gen: no such table")) << page.got();
  // The command's own words, without the log line's wrapper.
  EXPECT_EQ(page.got().find("CombinedOutput failed"), std::string::npos) << page.got();
}

// A change under reloadFile builds and restarts nothing: a stylesheet is
// swapped in the pages, any other file reloads them.
TEST(ProxyE2eTest, ReloadFileChangesReachThePagesWithoutACycle) {
  TempDir dir;
  dir.Write("build.sh", "#!/bin/sh\nexit 0\n", 0755);
  std::filesystem::create_directory(dir / "static");
  const std::string proxy = "127.0.0.1:" + std::to_string(freePort());
  const std::string target = "127.0.0.1:" + std::to_string(freePort());
  dir.Write(".frelvo.toml", config(dir.path(), "proxy = \"" + proxy + "\"\nlisten = [\"" + target +
                                                   "\"]\nreloadFile = [\"static/**\"]\n"));
  Background b({"run"}, dir.path());
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText)) << b.Err();
  ASSERT_TRUE(WaitFor([&] { return b.Err().find("proxy listening") != std::string::npos; }, 5s));
  EventStream page(proxy);
  ASSERT_TRUE(page.WaitFor("event: hello")) << page.got();
  // The static directory is watched once the registration has reached it.
  for (int i = 0; i < 100 && !b.WaitErr("modified file: ", 1, 100ms); ++i) {
    dir.Write("static/app.css", "h1 { color: red }\n" + std::string(i, ' '));
  }
  ASSERT_TRUE(page.WaitFor("event: css\ndata: \n\n")) << page.got();
  EXPECT_TRUE(b.WaitOut("( Reloading styles )")) << b.Out();
  dir.Write("static/app.js", "console.log(1)\n");
  EXPECT_TRUE(page.WaitFor("event: reload\ndata: \n\n")) << page.got();
  EXPECT_TRUE(b.WaitOut("( Reloading pages )")) << b.Out();
  EXPECT_EQ(Count(b.Out(), kRebuildingText), 1) << b.Out();
  EXPECT_EQ(Count(b.Out(), kRunningNoticeText), 1) << b.Out();
}

// A program that answered and then ended, with its held socket still
// queueing connections: a request through the proxy gets the 502 page after
// the 10 s wait, not never.
TEST(ProxyE2eTest, RequestAfterTheProgramEndedGets502AfterTheWait) {
  TempDir dir;
  dir.Write("build.sh", "#!/bin/sh\nexit 0\n", 0755);
  const std::string proxy = "127.0.0.1:" + std::to_string(freePort());
  const std::string target = "127.0.0.1:" + std::to_string(freePort());
  dir.Write(".frelvo.toml", "buildcmd = \"./build.sh\"\nexcludedir = [\"tmp\"]\nprojectdir = \"" +
                                dir.path() + "\"\nruncmd = \"" + ACCEPT_ONCE + "\"\nproxy = \"" +
                                proxy + "\"\nlisten = [\"" + target + "\"]\n");
  Background b({"run"}, dir.path());
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText)) << b.Err();
  // The proxy's probe is the connection the program takes; then it ends.
  std::this_thread::sleep_for(1s);

  int fd = dialLoopback(proxy);
  ASSERT_GE(fd, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20'000) <= 0) {
      break;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 502 Bad Gateway") << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
}

// Under a hard limit of 200 descriptors, 150 browser connections held open,
// each with a request waiting for a program:
// the proxy takes what its cap allows and answers the rest 503, and a save
// still rebuilds (the configuration read gets its descriptor). Run in a
// child, whose limit cannot reach the other tests; 0 when all held.
int heldConnectionsScenario() {
  rlimit low{200, 200};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
    return 2;
  }
  TempDir dir;
  dir.Write("build.sh", "#!/bin/sh\nexit 0\n", 0755);
  const std::string proxy = "127.0.0.1:" + std::to_string(freePort());
  const std::string target = "127.0.0.1:" + std::to_string(freePort());
  dir.Write(".frelvo.toml",
            config(dir.path(), "proxy = \"" + proxy + "\"\nlisten = [\"" + target + "\"]\n"));
  Background b({"run"}, dir.path());
  if (!b.WaitOut(kRunningNoticeText)) {
    fprintf(stderr, "no start: %s\n", b.Err().c_str());
    return 3;
  }
  std::vector<int> held;
  int busy = 0;
  for (int i = 0; i < 150; ++i) {
    int fd = dialLoopback(proxy);
    if (fd < 0) {
      fprintf(stderr, "connection %d refused\n", i);
      return 4;
    }
    held.push_back(fd);
    // A request that no program answers: the proxy holds the target's connection too.
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      return 4;
    }
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    if (poll(&p, 1, 20) > 0 && read(fd, buf, sizeof buf) > 12 &&
        std::string(buf, 12) == "HTTP/1.1 503") {
      ++busy;
    }
  }
  dir.Write("main.go", "package main\n");
  const bool rebuilt = b.WaitOut(kRebuildingText, 2) && b.WaitOut(kRunningNoticeText, 2);
  const std::string err = b.Err();
  for (int fd : held) {
    close(fd);
  }
  if (busy == 0 || !rebuilt || err.find("too many open files") != std::string::npos) {
    fprintf(stderr, "503 answers: %d, rebuilt: %d\n--- stderr\n%s\n", busy, rebuilt, err.c_str());
    return 1;
  }
  return 0;
}

TEST(ProxyE2eTest, HeldConnectionsLeaveDescriptorsForTheCycle) {
  EXPECT_EXIT(std::exit(heldConnectionsScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace frelvo::e2e
