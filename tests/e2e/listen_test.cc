// The listen key with the built binary: refusals before anything is built,
// what the build and the program inherit, and a Go server that answers every
// request across rebuilds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHelper = RUN_TEST_HELPER;
const fs::path kExample = fs::path(__FILE__).parent_path().parent_path().parent_path() / "example";

// A listening socket on 127.0.0.1 at a port the kernel picks; closed at scope end.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago.
int freePort() {
  return TakenPort().port();
}

// Descriptors this test process was started with would pass through the tool
// untouched, as through any program: keep them out of the picture.
void closeOnExecAbove2() {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    if (fd > 2) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
}

// The watches go in after the first cycle: a directory made in the project
// (logged, no cycle) shows that they are in.
bool watched(const Background& b, const std::string& project) {
  return WaitFor(
      [&] {
        fs::create_directory(project + "/.watched");
        bool seen = b.WaitErr("added file: ./.watched", 1, 200ms);
        fs::remove(project + "/.watched");
        return seen;
      },
      60s);
}

std::string config(const std::string& dir, const std::string& build, const std::string& run,
                   const std::string& listen) {
  return "buildcmd = \"" + build + "\"\nexcludedir = [\"tmp\"]\nprojectdir = \"" + dir +
         "\"\nruncmd = \"" + run + "\"\n" + listen;
}

// Every refusal ends frelvo with status 1 and one log line after the start
// banner, before the first build (which would leave a file behind).
TEST(ListenE2eTest, RefusalsEndTheToolBeforeTheFirstBuild) {
  TakenPort taken;
  const std::string inUse = "127.0.0.1:" + std::to_string(taken.port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"listen = 8080\n", "listen: want an array of strings, got an integer"},
      {"listen = [\"127.0.0.1:8080\", 1]\n",
       "listen: want an array of strings, entry 2 is an integer"},
      {"listen = [\"127.0.0.1:99999\"]\n", "listen tcp 127.0.0.1:99999: invalid port"},
      {"listen = [\"udp:127.0.0.1:53\"]\n", "listen udp:127.0.0.1:53: unknown scheme \"udp\""},
      {"listen = [\"127.0.0.1:0\", \"" + inUse + "\"]\n",
       "listen tcp " + inUse + ": bind: address already in use"},
      {"listen = [\"unix:/nonexistent/app.sock\"]\n",
       "listen unix /nonexistent/app.sock: bind: no such file or directory"},
  };
  for (const auto& [listen, want] : cases) {
    TempDir dir;
    dir.Write("build.sh", "#!/bin/sh\ntouch built\n", 0755);
    dir.Write(".frelvo.toml", config(dir.path(), "./build.sh", "/bin/true", listen));
    Result r = RunFrelvo({"run"}, dir.path());
    EXPECT_EQ(r.status, 1) << listen;
    EXPECT_NE(r.out.find(" built with "), std::string::npos) << r.out;  // the banner came first
    EXPECT_EQ(r.out.find(kRebuildingText), std::string::npos) << r.out;
    EXPECT_EQ(MaskTimes(r.err), "TS " + want + "\n") << listen;
    EXPECT_FALSE(fs::exists(dir.path() + "/built")) << listen;
  }
}

// The build sees descriptors 0 to 2 and no LISTEN_ variable; the program
// sees the sockets on 3 and 4 and LISTEN_PID naming itself. A later edit of
// listen, even into an invalid value, changes nothing for the running tool.
TEST(ListenE2eTest, BuildGetsNothingProgramGetsTheSocketsAndItsOwnPid) {
  closeOnExecAbove2();
  TempDir project, ctl;
  const std::string port = std::to_string(freePort());
  const std::string tcp = "127.0.0.1:" + port;
  const std::string path = ctl.path() + "/app.sock";
  const std::string listen = "listen = [\"" + tcp + "\", \"unix:" + path + "\"]\n";
  project.Write(".frelvo.toml",
                config(project.path(), kHelper + " --listen " + ctl.path() + "/build.1",
                       kHelper + " --listen " + ctl.path() + "/run.1", listen));
  Background b({"run"}, project.path());
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(ctl.path() + "/run.1").empty(); }, 20s)) << b.Err();
  const std::string build = ReadFile(ctl.path() + "/build.1");
  EXPECT_EQ(build.substr(build.find('\n') + 1),
            "LISTEN_FDS unset\nLISTEN_PID unset\nLISTEN_FDNAMES unset\n");
  auto expectProgram = [&](const std::string& report) {
    std::string pid = report.substr(4, report.find('\n') - 4);
    EXPECT_EQ(report, "pid " + pid + "\nfd 3 listening " + tcp + "\nfd 4 listening unix:" + path +
                          "\nLISTEN_FDS=2\nLISTEN_PID=" + pid + "\nLISTEN_FDNAMES=127.0.0.1_" +
                          port + ":unix_" + path + "\n");
  };
  expectProgram(ReadFile(ctl.path() + "/run.1"));

  ASSERT_TRUE(watched(b, project.path())) << b.Err();
  // The configuration is in a watched directory: saving it starts a cycle.
  project.Write(".frelvo.toml",
                config(project.path(), kHelper + " --listen " + ctl.path() + "/build.2",
                       kHelper + " --listen " + ctl.path() + "/run.2", "listen = 5\n"));
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(ctl.path() + "/run.2").empty(); }, 20s)) << b.Err();
  expectProgram(ReadFile(ctl.path() + "/run.2"));
  EXPECT_EQ(b.Err().find("listen"), std::string::npos) << b.Err();  // no error, not even logged
}

// Through a shell, the program keeps the sockets and LISTEN_PID names it
// when the line ends by exec'ing it; a shell that stays the program's parent
// holds the pid LISTEN_PID names, and the program sees that it is not its own.
TEST(ListenE2eTest, ShellLineThatExecsKeepsListenPid) {
  closeOnExecAbove2();
  TempDir project, ctl;
  const std::string tcp = "127.0.0.1:" + std::to_string(freePort());
  project.Write(
      ".frelvo.toml",
      config(project.path(), "true", "X=1; exec " + kHelper + " --listen " + ctl.path() + "/run.1",
             "listen = [\"" + tcp + "\"]\nshell = \"sh\"\n"));
  Background b({"run"}, project.path());
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(ctl.path() + "/run.1").empty(); }, 20s)) << b.Err();
  std::string report = ReadFile(ctl.path() + "/run.1");
  std::string pid = report.substr(4, report.find('\n') - 4);
  EXPECT_EQ(report, "pid " + pid + "\nfd 3 listening " + tcp + "\nLISTEN_FDS=1\nLISTEN_PID=" + pid +
                        "\nLISTEN_FDNAMES=127.0.0.1_" + tcp.substr(10) + "\n");
  b.SignalGroup(SIGTERM);
  b.Wait();

  project.Write(".frelvo.toml", config(project.path(), "true",
                                       "true && " + kHelper + " --listen " + ctl.path() + "/run.2",
                                       "listen = [\"" + tcp + "\"]\nshell = \"sh\"\n"));
  Background noExec({"run"}, project.path());
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(ctl.path() + "/run.2").empty(); }, 20s))
      << noExec.Err();
  report = ReadFile(ctl.path() + "/run.2");
  pid = report.substr(4, report.find('\n') - 4);
  EXPECT_EQ(report.find("LISTEN_PID=" + pid + "\n"), std::string::npos) << report;
}

// The response from 127.0.0.1:port when it is a 200, "" on any failure.
std::string httpGet(int port) {
  std::string out = HttpGet(port);
  return out.starts_with("HTTP/1.0 200 OK\r\n") ? out : "";
}

// Requests one after another until stopped, or at most kMaxRequests or kMaxTime.
class Client {
 public:
  static constexpr int kMaxRequests = 50000;
  static constexpr auto kMaxTime = 240s;

  explicit Client(int port) : port_(port), thread_([this] { loop(); }) {}
  ~Client() { Stop(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int requests() const { return requests_; }
  int failed() const { return failed_; }
  // True once an answer holding text has come.
  bool Saw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return last_.find(text) != std::string::npos || seen_.find(text) != std::string::npos;
  }

 private:
  void loop() {
    auto deadline = std::chrono::steady_clock::now() + kMaxTime;
    while (!stop_ && requests_ < kMaxRequests && std::chrono::steady_clock::now() < deadline) {
      std::string body = httpGet(port_);
      ++requests_;
      if (body.empty()) {
        ++failed_;
      } else {
        std::lock_guard<std::mutex> lock(mu_);
        if (body != last_) {
          seen_ += body;
          last_ = body;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> failed_{0};
  std::mutex mu_;
  std::string last_;
  std::string seen_;  // every distinct answer, in order
  std::thread thread_;
};

const char kGreeting[] = "Hello from the frelvo example!";

// The example under frelvo with its address held: a client sending requests
// one after another across six rebuilds sees no failed request and every
// version's answer.
TEST(ListenGoTest, NoRequestFailsAcrossRebuilds) {
  if (system("command -v go >/dev/null") != 0) {
    GTEST_FAIL() << "the Go toolchain (go) is not on PATH; scripts/deps.sh installs golang-go";
  }
  TempDir project;
  fs::copy(kExample, project.path(), fs::copy_options::recursive);
  ASSERT_EQ(RunFrelvo({"initconf"}, project.path()).status, 0);
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  {
    std::string conf = ReadFile(project.path() + "/.frelvo.toml");
    testing::WriteFile(project.path() + "/.frelvo.toml", conf + "listen = [\"" + addr + "\"]\n");
  }
  const std::string mainGo = project.path() + "/main.go";
  std::string src = ReadFile(mainGo);
  const size_t at = src.find(kGreeting);
  ASSERT_NE(at, std::string::npos);
  auto version = [&](int v) {
    std::string out = src;
    return out.insert(at + sizeof kGreeting - 1, " v" + std::to_string(v));
  };
  testing::WriteFile(mainGo, version(0));
  // The example's own address is the held one: its own listen would find it
  // taken by frelvo for good, so it serves only through the held socket.
  Background b({"run"}, project.path(),
               {"HELLO_ADDR=" + addr, "GOCACHE=/tmp/frelvo-e2e-gocache",
                "GOPATH=/tmp/frelvo-e2e-gopath", "GOPROXY=off", "GOFLAGS="});
  ASSERT_TRUE(b.WaitOut("hello: serving", 1, 120s)) << b.Out() << b.Err();

  ASSERT_TRUE(watched(b, project.path())) << b.Err();

  Client client(port);
  ASSERT_TRUE(WaitFor([&] { return client.Saw(" v0 "); }, 10s)) << b.Out() << b.Err();
  for (int v = 1; v <= 6; ++v) {
    // One write in place (the length stays), so one notification.
    int fd = open(mainGo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string next = version(v);
    ASSERT_EQ(write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
    close(fd);
    ASSERT_TRUE(WaitFor([&] { return client.Saw(" v" + std::to_string(v) + " "); }, 60s))
        << "version " << v << "\n"
        << b.Out() << b.Err();
  }
  client.Stop();
  EXPECT_EQ(client.failed(), 0) << client.requests() << " requests\n" << b.Out() << b.Err();
  EXPECT_GE(Count(b.Out(), "hello: interrupt received"), 6) << b.Out();
  EXPECT_GT(client.requests(), 100);
}

}  // namespace
}  // namespace frelvo::e2e
