// stopSignal, stopTimeout and envFile with the built binary: a Go server that
// holds its port a while after the signal restarts cleanly only with the
// keys, a program deaf to the signal is killed, and the env file reaches the
// program but not the build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kHint[] =
    "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";

// A port that was free a moment ago.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

std::string config(const std::string& dir, const std::string& build, const std::string& run,
                   const std::string& more) {
  return "buildcmd = \"" + build + "\"\nexcludedir = [\"tmp\"]\nprojectdir = \"" + dir +
         "\"\nruncmd = \"" + run + "\"\n" + more;
}

// One write in place, so one notification.
void writeInPlace(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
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

// The pid of the last "GracefulStop running on pid=N" banner, or 0.
int lastStopPid(const std::string& out) {
  static const std::regex re("GracefulStop running on pid=([0-9]+)");
  int pid = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it) {
    pid = std::stoi((*it)[1].str());
  }
  return pid;
}

// A value that is not accepted ends frelvo before the first build, with the
// usual fatal line naming the key and the value.
TEST(StopKeysE2eTest, RefusalsEndTheToolBeforeTheFirstBuild) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stopSignal = \"SIGFOO\"\n", "stopSignal: unknown signal \"SIGFOO\""},
      {"stopSignal = 0\n", "stopSignal: unknown signal 0"},
      {"stopTimeout = \"2 s\"\n", "stopTimeout: invalid duration \"2 s\""},
      {"stopTimeout = true\n",
       "stopTimeout: want a duration string or an integer of milliseconds, got a boolean"},
      {"envFile = [\".env\"]\n", "envFile: want a string, got an array"},
  };
  for (const auto& [key, want] : cases) {
    TempDir dir;
    dir.Write("build.sh", "#!/bin/sh\ntouch built\n", 0755);
    dir.Write(".frelvo.toml", config(dir.path(), "./build.sh", "/bin/true", key));
    Result r = RunFrelvo({"run"}, dir.path());
    EXPECT_EQ(r.status, 1) << key;
    EXPECT_EQ(r.out.find(kRebuildingText), std::string::npos) << r.out;
    EXPECT_EQ(MaskTimes(r.err), "TS ReadConfig failed: " + want + kHint) << key;
    EXPECT_FALSE(fs::exists(dir.path() + "/built")) << key;
  }
}

// Serves "server vN" on $STOP_ADDR, which it takes once, without retrying.
// On SIGTERM or SIGINT it keeps serving for 300 ms more, then exits.
const char kServer[] = R"(package main

import (
	"fmt"
	"net"
	"net/http"
	"os"
	"os/signal"
	"syscall"
	"time"
)

const version = "v0"

func main() {
	ln, err := net.Listen("tcp", os.Getenv("STOP_ADDR"))
	if err != nil {
		fmt.Fprintln(os.Stderr, "server", version, "listen failed:", err)
		os.Exit(1)
	}
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, os.Interrupt)
	go func() {
		<-stop
		time.Sleep(300 * time.Millisecond)
		os.Exit(0)
	}()
	fmt.Println("server", version, "serving")
	http.Serve(ln, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintln(w, "server", version)
	}))
}
)";

class StopGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v go >/dev/null") != 0) {
      GTEST_FAIL() << "the Go toolchain (go) is not on PATH; scripts/deps.sh installs golang-go";
    }
    project_.Write("go.mod", "module stopserver\n\ngo 1.19\n");
    port_ = freePort();
  }

  // frelvo on the server with more keys, up to the first version's answer.
  void start(const std::string& more) {
    project_.Write("main.go", version(0));
    project_.Write(".frelvo.toml",
                   config(project_.path(), "go build -o tmp/server .", "tmp/server", more));
    frelvo_ = std::make_unique<Background>(
        std::vector<std::string>{"run"}, project_.path(),
        std::vector<std::string>{"STOP_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "GOCACHE=/tmp/frelvo-e2e-gocache", "GOPATH=/tmp/frelvo-e2e-gopath",
                                 "GOPROXY=off", "GOFLAGS="});
    ASSERT_TRUE(frelvo_->WaitOut("server v0 serving", 1, 120s)) << diag();
    ASSERT_TRUE(watched(*frelvo_, project_.path())) << diag();
  }
  std::string version(int v) {
    std::string src = kServer;
    return src.replace(src.find("\"v0\""), 4, "\"v" + std::to_string(v) + "\"");
  }
  void save(int v) { writeInPlace(project_.path() + "/main.go", version(v)); }
  std::string diag() const { return "out:\n" + frelvo_->Out() + "err:\n" + frelvo_->Err(); }

  TempDir project_;
  int port_ = 0;
  std::unique_ptr<Background> frelvo_;
};

TEST_F(StopGoTest, WithTheKeysFiveRebuildsEachServeTheNewVersion) {
  start("stopSignal = \"SIGTERM\"\nstopTimeout = \"2s\"\n");
  for (int v = 1; v <= 5; ++v) {
    save(v);
    const std::string want = "server v" + std::to_string(v);
    ASSERT_TRUE(frelvo_->WaitOut(want + " serving", 1, 60s)) << diag();
    EXPECT_NE(HttpGet(port_).find(want + "\n"), std::string::npos) << diag();
  }
  EXPECT_EQ(frelvo_->Err().find("address already in use"), std::string::npos) << diag();
  EXPECT_EQ(frelvo_->Err().find("listen failed"), std::string::npos) << diag();
  EXPECT_EQ(frelvo_->Err().find("did not stop"), std::string::npos) << diag();
}

// The same server without the keys: interrupted and replaced at once, the new
// one finds the port still taken. This is what the keys mend.
TEST_F(StopGoTest, WithoutTheKeysTheNewServerFailsToBind) {
  start("");
  save(1);
  ASSERT_TRUE(frelvo_->WaitErr("server v1 listen failed:", 1, 60s)) << diag();
  EXPECT_NE(frelvo_->Err().find("bind: address already in use"), std::string::npos) << diag();
}

// A program that ignores the stop signal is killed at the timeout, with one
// line, and reaped before the next one starts.
TEST(StopE2eTest, ProgramIgnoringTheSignalIsKilledAtTheTimeout) {
  TempDir project;
  project.Write("deaf.sh", "#!/bin/sh\ntrap '' INT TERM\nwhile :; do sleep 0.05; done\n", 0755);
  project.Write(".frelvo.toml", config(project.path(), "/bin/true", "./deaf.sh",
                                       "stopSignal = \"term\"\nstopTimeout = 400\n"));
  Background b({"run"}, project.path());
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText, 1)) << b.Out() << b.Err();
  ASSERT_TRUE(watched(b, project.path())) << b.Err();
  writeInPlace(project.path() + "/touched", "x");
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText, 2)) << b.Out() << b.Err();
  const int old = lastStopPid(b.Out());
  ASSERT_GT(old, 0) << b.Out();
  EXPECT_NE(MaskTimes(b.Err()).find("TS pid " + std::to_string(old) +
                                    " did not stop within 400ms: killed\n"),
            std::string::npos)
      << b.Err();
  EXPECT_EQ(Count(b.Err(), "did not stop"), 1) << b.Err();
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(old) + "/stat"), "") << "not reaped";
}

// A broken configuration ends frelvo as an exit does: a program deaf to the
// interrupt is killed at the stop timeout, not left running.
TEST(StopE2eTest, FatalLineKillsAProgramDeafToTheInterruptAtTheTimeout) {
  TempDir project, ctl;
  const std::string pidFile = ctl.path() + "/pid";
  project.Write(
      "deaf.sh",
      "#!/bin/sh\ntrap '' INT TERM\necho $$ > " + pidFile + "\nwhile :; do sleep 0.05; done\n",
      0755);
  project.Write(".frelvo.toml",
                config(project.path(), "/bin/true", "./deaf.sh", "stopTimeout = 300\n"));
  Background b({"run"}, project.path());
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText, 1)) << b.Out() << b.Err();
  ASSERT_TRUE(watched(b, project.path())) << b.Err();
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(pidFile).empty(); }));
  const int program = std::stoi(ReadFile(pidFile));
  writeInPlace(project.path() + "/.frelvo.toml", "buildCmd = [\n");
  EXPECT_EQ(b.Wait(10s), 1) << b.Err();
  EXPECT_NE(b.Err().find("ReadConfig failed"), std::string::npos) << b.Err();
  // Gone, or a zombie that whoever adopted it has not reaped yet.
  EXPECT_TRUE(WaitFor([&] { return !Alive(program); }, 3s)) << "the program still runs";
}

// With coalesce a build runs on a thread of its own while the loop reads the
// change keys for the next change: a configuration broken meanwhile ends the
// tool and the build with it, not a build left to run on.
TEST(StopE2eTest, FatalLineDuringACoalescedBuildEndsTheBuild) {
  TempDir project, ctl;
  const std::string sleepFile = ctl.path() + "/sleep";
  // The first build is quick; the next one starts a long child and waits for it.
  project.Write("build.sh",
                "#!/bin/sh\n[ -e " + ctl.path() + "/built ] || { touch " + ctl.path() +
                    "/built; exit 0; }\nsleep 30 &\necho $! > " + sleepFile + ".tmp\nmv " +
                    sleepFile + ".tmp " + sleepFile + "\nwait\n",
                0755);
  project.Write(".frelvo.toml",
                config(project.path(), "./build.sh", "sleep 60", "coalesce = true\n"));
  Background b({"run"}, project.path());
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText, 1)) << b.Out() << b.Err();
  ASSERT_TRUE(watched(b, project.path())) << b.Err();
  writeInPlace(project.path() + "/touched", "x");
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(sleepFile).empty(); })) << b.Err();
  const int child = std::stoi(ReadFile(sleepFile));
  ASSERT_GT(child, 0);
  project.Write(".frelvo.toml", config(project.path(), "./build.sh", "sleep 60",
                                       "coalesce = true\nincludeFile = 5\n"));
  writeInPlace(project.path() + "/touched", "y");  // a change that reads the keys again
  EXPECT_EQ(b.Wait(10s), 1) << b.Err();
  EXPECT_NE(b.Err().find("includeFile: "), std::string::npos) << b.Err();
  EXPECT_TRUE(WaitFor([&] { return !Alive(child); }, 3s)) << "the build's child still runs";
}

// SIGTERM to frelvo while it waits for the old program: both end, the
// program by the forwarded SIGTERM, and no new program starts.
TEST(StopE2eTest, SigtermDuringTheWaitEndsTheToolAndTheProgram) {
  TempDir project, ctl;
  // Deaf to the stop signal (USR1); notes the SIGTERM that then ends it.
  project.Write("app.sh",
                "#!/bin/sh\ntrap '' USR1\ntrap 'echo TERM > " + ctl.path() +
                    "/term.$$; exit 0' TERM\nwhile :; do sleep 0.05; done\n",
                0755);
  project.Write(".frelvo.toml", config(project.path(), "/bin/true", "./app.sh",
                                       "stopSignal = \"USR1\"\nstopTimeout = \"1m\"\n"));
  Background b({"run"}, project.path());
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText, 1)) << b.Out() << b.Err();
  ASSERT_TRUE(watched(b, project.path())) << b.Err();
  writeInPlace(project.path() + "/touched", "x");
  ASSERT_TRUE(WaitFor([&] { return lastStopPid(b.Out()) > 0; })) << b.Out();
  const int old = lastStopPid(b.Out());
  std::this_thread::sleep_for(200ms);  // inside the wait
  ASSERT_EQ(kill(b.pid(), SIGTERM), 0);
  EXPECT_EQ(b.Wait(10s), 128 + SIGTERM) << b.Out() << b.Err();
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(ctl.path() + "/term." + std::to_string(old)) == "TERM\n";
  })) << b.Err();
  EXPECT_EQ(Count(b.Out(), kRunningNoticeText), 1) << b.Out();
  EXPECT_EQ(b.Err().find("did not stop"), std::string::npos) << b.Err();
}

// The env file's variables reach every program, read afresh at each start,
// beneath frelvo's own environment; the build gets none of them.
TEST(EnvFileE2eTest, ReachesTheProgramNotTheBuild) {
  TempDir project, ctl;
  project.Write("build.sh", "#!/bin/sh\nenv > " + ctl.path() + "/build.env\n", 0755);
  project.Write("run.sh",
                "#!/bin/sh\nenv > " + ctl.path() + "/run.env.tmp && mv " + ctl.path() +
                    "/run.env.tmp " + ctl.path() + "/run.env\n",
                0755);
  project.Write(".env",
                "# settings\nexport FROM_FILE='file value'\nSHADOWED=file\nnot a line\n"
                "QUOTED=\"a\\nb\"\n");
  project.Write(".frelvo.toml",
                config(project.path(), "./build.sh", "./run.sh", "envFile = \".env\"\n"));
  Background b({"run"}, project.path(), {"SHADOWED=frelvo"});
  auto runEnv = [&] { return ReadFile(ctl.path() + "/run.env"); };
  ASSERT_TRUE(WaitFor([&] { return !runEnv().empty(); })) << b.Err();
  EXPECT_NE(runEnv().find("\nFROM_FILE=file value\n"), std::string::npos) << runEnv();
  EXPECT_NE(runEnv().find("\nQUOTED=a\nb\n"), std::string::npos) << runEnv();
  EXPECT_NE(runEnv().find("\nSHADOWED=frelvo\n"), std::string::npos) << runEnv();
  EXPECT_EQ(runEnv().find("SHADOWED=file"), std::string::npos) << runEnv();
  const std::string build = ReadFile(ctl.path() + "/build.env");
  EXPECT_EQ(build.find("FROM_FILE"), std::string::npos) << build;
  EXPECT_EQ(build.find("QUOTED"), std::string::npos) << build;
  EXPECT_EQ(Count(MaskTimes(b.Err()), "TS envFile .env:4: cannot parse, line skipped\n"), 1)
      << b.Err();

  ASSERT_TRUE(watched(b, project.path())) << b.Err();
  // An edit counts at the next start: saving the file is itself a change.
  fs::remove(ctl.path() + "/run.env");
  // One write of the same length, so the next start cannot meet it half-written.
  std::string edited = "FROM_FILE=edited\n#";
  edited.resize(ReadFile(project.path() + "/.env").size() - 1, '#');
  writeInPlace(project.path() + "/.env", edited + "\n");
  ASSERT_TRUE(WaitFor([&] { return !runEnv().empty(); })) << b.Err();
  EXPECT_NE(runEnv().find("\nFROM_FILE=edited\n"), std::string::npos) << runEnv();

  // A missing file: one line, and the program starts with frelvo's environment.
  fs::remove(project.path() + "/.env");
  fs::remove(ctl.path() + "/run.env");
  writeInPlace(project.path() + "/touched", "x");
  ASSERT_TRUE(WaitFor([&] { return !runEnv().empty(); })) << b.Err();
  EXPECT_EQ(runEnv().find("FROM_FILE"), std::string::npos) << runEnv();
  EXPECT_EQ(Count(MaskTimes(b.Err()), "TS envFile .env not found\n"), 1) << b.Err();

  // A FIFO would block the start for ever: the tool ends as for such a configuration file.
  ASSERT_EQ(mkfifo((project.path() + "/.env").c_str(), 0644), 0);
  writeInPlace(project.path() + "/touched", "y");
  EXPECT_EQ(b.Wait(), 1) << b.Err();
  EXPECT_TRUE(MaskTimes(b.Err()).ends_with("TS ReadConfig failed: read " + project.path() +
                                           "/.env: not a regular file\nyou need run command "
                                           "\"frelvo initconf\" to initialize the configuration "
                                           "first!\n"))
      << b.Err();
}

}  // namespace
}  // namespace frelvo::e2e
