// Fault and load tests of the built binary: event storms, a real inotify
// queue overflow, descriptor and process hygiene, memory over many cycles,
// hostile builds, and a configuration or project that vanishes under it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

extern char** environ;

namespace frelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kRebuildingBanner;
using Clock = std::chrono::steady_clock;

// Sanitized binaries run several times slower and keep freed memory in
// quarantine, so deadlines stretch and resident-size bounds do not apply.
bool Sanitized() {
  const char* s = getenv("FRELVO_SANITIZED");
  return s != nullptr && *s != '\0';
}

std::chrono::milliseconds Deadline(std::chrono::milliseconds base) {
  return Sanitized() ? base * 6 : base;
}

bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  return WaitFor(cond, Deadline(timeout), 5ms);
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) {
    return pids;
  }
  while (dirent* e = readdir(d)) {
    char* end;
    long v = strtol(e->d_name, &end, 10);
    if (*end == '\0' && v > 0) {
      pids.push_back(static_cast<pid_t>(v));
    }
  }
  closedir(d);
  return pids;
}

struct Children {
  std::set<pid_t> live, zombies;
};

Children ChildrenOf(pid_t parent) {
  Children c;
  for (pid_t p : AllPids()) {
    auto st = ReadProcStat(p);
    if (st && st->ppid == parent) {
      (st->state == 'Z' ? c.zombies : c.live).insert(p);
    }
  }
  return c;
}

// A field of /proc/<pid>/status in KiB, e.g. VmRSS or VmHWM; -1 when missing.
long StatusKb(pid_t pid, const std::string& field) {
  const std::string value = ProcStatusField(pid, field);
  return value.empty() ? -1 : std::stol(value);
}

int FdCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string FdTarget(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
      .string();
}

int CountLines(const std::string& path) {
  std::string s = ReadFile(path);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Appends one byte: exactly one IN_MODIFY for the watcher.
void Touch(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

// Kills a process by id only when the id is a real one.
void KillPid(pid_t pid, int sig) {
  if (pid > 0) {
    kill(pid, sig);
  }
}

// A project in one temp directory (the tool's working directory and its
// projectDir) and the scripts and control files in another, unwatched one.
class FaultTest : public ::testing::Test {
 protected:
  const std::string& dir() const { return project_.path(); }
  std::string ctl(const std::string& name) const { return ctl_.path() + "/" + name; }

  // Writes a script into the control directory; returns its command line.
  std::string Script(const std::string& name, const std::string& body) const {
    ctl_.Write(name, "#!/bin/sh\n" + body, 0755);
    return "/bin/sh " + ctl(name);
  }

  // A build that passes at once unless ctl("block") exists; then it marks
  // ctl("entered") and waits for ctl("release"), removing the given files at the end.
  std::string BlockingBuild(const std::string& removeAtEnd) const {
    return Script("build.sh", "[ -e " + ctl("block") + " ] || exit 0\n" + "touch " +
                                  ctl("entered") + "\n" + "while [ ! -e " + ctl("release") +
                                  " ]; do sleep 0.01; done\n" + "rm -f " + removeAtEnd + "\n");
  }

  static std::string ConfigText(const std::string& build, const std::string& run,
                                const std::string& projectDir) {
    return "buildcmd = \"" + build + "\"\nruncmd = \"" + run + "\"\nprojectdir = \"" + projectDir +
           "\"\nexcludedir = [\"tmp\"]\n";
  }

  // Replaces the configuration with a rename, which the watcher sees as a
  // create only: no rebuild cycle of its own.
  void Configure(const std::string& build, const std::string& run) const {
    ReplaceConfig(ConfigText(build, run, dir()));
  }
  void ReplaceConfig(const std::string& text) const {
    ctl_.Write("next.toml", text);
    ASSERT_EQ(rename(ctl("next.toml").c_str(), (dir() + "/.frelvo.toml").c_str()), 0);
  }

  std::unique_ptr<Background> Start() {
    return std::make_unique<Background>(std::vector<std::string>{"run"}, dir());
  }

  // Waits until every directory is registered: a write in the one registered
  // last has to come through. `watched` is that directory as the tool names
  // it: "." for the working directory, else the collected absolute path.
  void WaitRegistered(Background& b, const std::string& watched) const {
    WaitWatched(b, watched == "." ? dir() + "/.probe" : watched + "/.probe", watched + "/.probe");
  }
  static void WaitWatched(Background& b, const std::string& file, const std::string& reported) {
    const std::string line = "modified file: " + reported + "\n";
    const int before = Count(b.Err(), line);
    ASSERT_TRUE(PollUntil(
        [&] {
          Touch(file);
          return b.WaitErr(line, before + 1, 200ms);
        },
        20s))
        << b.Err();
    WaitIdle(b);
  }

  // Waits until every write reported so far has had its cycle, and the cycle
  // has ended (running notice, or a build or start failure).
  static void WaitIdle(const Background& b) {
    int writes = 0, started = 0, ended = 0;
    ASSERT_TRUE(PollUntil(
        [&] {
          std::string err = b.Err(), out = b.Out();
          writes = Count(err, "modified file: ");
          started = Count(out, kRebuildingText);
          ended = Count(out, kRunningNoticeText) + Count(err, "BuildCode failed: ") +
                  Count(err, "Run Failed:");
          return started == writes + 1 && ended == started;
        },
        60s))
        << writes << " writes, " << started << " cycles started, " << ended << " ended";
  }

  TempDir project_, ctl_;
};

// 10,000 writes to distinct files in 100 watched directories, as fast as the
// test can make them. Distinct files keep the kernel from merging events, so
// each write is one notification: the tool must report every one (or log a
// queue overflow), rebuild once for each, and keep its memory.
TEST_F(FaultTest, EventStormAcross100Directories) {
  constexpr int kDirs = 100, kFiles = 100;
  std::vector<std::string> files;
  for (int d = 0; d < kDirs; ++d) {
    std::string sub = dir() + "/d" + std::to_string(100 + d);
    fs::create_directory(sub);
    for (int f = 0; f < kFiles; ++f) {
      std::string p = sub + "/f" + std::to_string(f);
      std::ofstream(p).close();
      files.push_back(p);
    }
  }
  // Interleave the directories so consecutive events never share one.
  std::vector<std::string> order;
  for (int f = 0; f < kFiles; ++f) {
    for (int d = 0; d < kDirs; ++d) {
      order.push_back(files[static_cast<size_t>(d * kFiles + f)]);
    }
  }
  // A build that cannot start keeps each cycle short without leaving processes.
  Configure("/nonexistent/build", "/bin/true");
  auto b = Start();
  WaitRegistered(*b, dir() + "/d" + std::to_string(100 + kDirs - 1));
  const long rssBefore = StatusKb(b->pid(), "VmRSS");
  const int cyclesBefore = Count(b->Out(), kRebuildingText);
  const std::string handledLine = "modified file: " + dir() + "/d";
  const int probes = Count(b->Err(), handledLine);

  auto t0 = Clock::now();
  for (const auto& p : order) {
    Touch(p);
  }
  auto t1 = Clock::now();

  const int n = static_cast<int>(order.size());
  bool overflow = false;
  ASSERT_TRUE(PollUntil(
      [&] {
        std::string err = b->Err();
        overflow = std::regex_search(err, std::regex("error: .*overflow"));
        return overflow || Count(err, handledLine) - probes >= n;
      },
      120s))
      << "handled " << Count(b->Err(), handledLine) - probes << " of " << n;
  auto t2 = Clock::now();
  ASSERT_TRUE(Alive(b->pid()));

  std::string err = b->Err();
  if (!overflow) {
    // Every written file reported once, by its path, with one cycle each.
    std::multiset<std::string> seen;
    std::regex line("modified file: (" + dir() + "/d[0-9]+/f[0-9]+)\n");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
         ++it) {
      seen.insert((*it)[1]);
    }
    EXPECT_EQ(seen, std::multiset<std::string>(order.begin(), order.end()));
    EXPECT_TRUE(b->WaitOut(kRebuildingText, cyclesBefore + n, Deadline(20s)));
  }
  EXPECT_EQ(Count(b->Out(), kRebuildingText), Count(err, "BuildCode failed: "))
      << "each cycle ran its build once";

  const long hwm = StatusKb(b->pid(), "VmHWM"), rssAfter = StatusKb(b->pid(), "VmRSS");
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::cout << "storm: " << n << " writes in " << ms(t1 - t0) << " ms, all handled after "
            << ms(t2 - t0) << " ms (" << static_cast<int>(n / (ms(t2 - t0) / 1000.0))
            << " events/s); RSS " << rssBefore << " -> " << rssAfter << " KiB, peak " << hwm
            << " KiB" << (overflow ? "; queue overflowed" : "") << "\n";
  if (!Sanitized()) {
    EXPECT_LT(hwm - rssBefore, 16 * 1024) << "peak resident size grew by more than 16 MiB";
  }

  // And it still rebuilds.
  Configure("/bin/true", "/bin/true");
  Touch(dir() + "/after");
  EXPECT_TRUE(b->WaitErr("modified file: ./after\n", 1, Deadline(20s)));
  EXPECT_TRUE(b->WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b->Out().substr(0, 300);
}

// Fills the kernel's event queue for real: while a build blocks the event
// loop, attribute changes (which start no cycle) pile up past the queue limit.
TEST_F(FaultTest, KernelQueueOverflowIsLoggedAndRebuildingGoesOn) {
  long limit = std::stol(ReadFile("/proc/sys/fs/inotify/max_queued_events"));
  constexpr long kMaxFlood = 1 << 18;
  std::string restore;
  if (limit > kMaxFlood) {
    // Only instances created while the limit is low get the low limit; put it
    // back as soon as the tool has its instance.
    std::ofstream w("/proc/sys/fs/inotify/max_queued_events");
    w << 16384;
    w.flush();
    if (!w) {
      GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit
                   << " and cannot be lowered here: the queue cannot be filled in reasonable time";
    }
    restore = std::to_string(limit);
    limit = 16384;
  }
  auto putBack = [&] {
    if (!restore.empty()) {
      std::ofstream("/proc/sys/fs/inotify/max_queued_events") << restore;
      restore.clear();
    }
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{putBack};

  std::string build = BlockingBuild(ctl("block") + " " + ctl("release"));
  Configure(build, "/bin/true");
  project_.Write("a", "");
  project_.Write("b", "");
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b->Err();
  ASSERT_TRUE(PollUntil(
      [&] {
        for (int fd = 3; fd < 64; ++fd) {
          if (FdTarget(b->pid(), fd) == "anon_inode:inotify") {
            return true;
          }
        }
        return false;
      },
      5s));
  putBack();
  WaitRegistered(*b, ".");

  // Block the event loop inside a cycle.
  ctl_.Write("block", "");
  Touch(dir() + "/trigger");
  ASSERT_TRUE(PollUntil([&] { return fs::exists(ctl("entered")); }, 20s)) << b->Err();

  // Alternate two files so that no event repeats the one queued before it.
  const std::string a = dir() + "/a", bb = dir() + "/b";
  for (long i = 0; i < 2 * limit + 1000; ++i) {
    mode_t m = (i / 2) % 2 ? 0600 : 0644;
    ASSERT_EQ(chmod((i % 2 ? a : bb).c_str(), m), 0);
  }
  ctl_.Write("release", "");

  ASSERT_TRUE(PollUntil(
      [&] { return std::regex_search(b->Err(), std::regex("error: [^\n]*overflow")); }, 60s))
      << "no overflow line; log tail: "
      << b->Err().substr(b->Err().size() > 500 ? b->Err().size() - 500 : 0);
  EXPECT_TRUE(std::regex_search(
      b->Err(), std::regex(std::string("(^|\n)") + kTimeRe + "error: [^\n]*overflow")))
      << "the overflow is a log line of its own";

  const int running = Count(b->Out(), kRunningNoticeText);
  Touch(dir() + "/after");
  EXPECT_TRUE(b->WaitErr("modified file: ./after\n", 1, Deadline(20s)));
  EXPECT_TRUE(b->WaitOut(kRunningNoticeText, running + 1, Deadline(20s)));
  EXPECT_TRUE(Alive(b->pid()));
}

// Parses `ls -l /proc/self/fd/` output into fd -> target, leaving out the
// descriptor that ls itself holds on the directory it lists.
std::map<int, std::string> ParseFdListing(const std::string& listing) {
  std::map<int, std::string> fds;
  std::regex line(R"( (\d+) -> ([^\n]*))");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line);
       it != std::sregex_iterator(); ++it) {
    std::string target = (*it)[2];
    if (std::regex_match(target, std::regex(R"(/proc/\d+/fd)"))) {
      continue;
    }
    fds[std::stoi((*it)[1])] = target;
  }
  return fds;
}

// The build command and the started program see descriptors 0, 1 and 2 only:
// none of the watcher's, the build pipe's or the configuration reader's.
TEST_F(FaultTest, BuildAndProgramSeeOnlyStandardDescriptors) {
  // Descriptors that this test process was started with would pass through
  // the tool untouched, as through any program: keep them out of the picture.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    if (fd > 2) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  const std::string lsFds = "/bin/ls -l /proc/self/fd/";
  Configure("/bin/true", lsFds);
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b->Err();
  WaitRegistered(*b, ".");

  // A cycle while everything is set up; the program's listing goes to stdout.
  const size_t outMark = b->Out().size();
  Touch(dir() + "/main.go");
  std::map<int, std::string> progFds;
  ASSERT_TRUE(PollUntil(
      [&] {
        std::string out = b->Out();
        progFds = ParseFdListing(out.substr(std::min(outMark, out.size())));
        return progFds.count(2) > 0;
      },
      20s))
      << b->Out().substr(outMark);
  std::vector<int> progNums;
  for (const auto& [fd, target] : progFds) {
    progNums.push_back(fd);
  }
  EXPECT_EQ(progNums, (std::vector<int>{0, 1, 2})) << b->Out().substr(outMark);
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(progFds[fd], FdTarget(b->pid(), fd)) << "program's fd " << fd;
  }

  // A failing build shows its listing in the log line.
  Configure(lsFds + " /nonexistent", lsFds);
  const size_t errMark = b->Err().size();
  Touch(dir() + "/main.go");
  ASSERT_TRUE(b->WaitErr("BuildCode failed: ", 1, Deadline(20s)));
  ASSERT_TRUE(
      PollUntil([&] { return b->Err().find("; output: ", errMark) != std::string::npos; }, 5s));
  std::string err = b->Err().substr(errMark);
  auto buildFds = ParseFdListing(err.substr(err.find("; output: ")));
  std::vector<int> buildNums;
  for (const auto& [fd, target] : buildFds) {
    buildNums.push_back(fd);
  }
  EXPECT_EQ(buildNums, (std::vector<int>{0, 1, 2})) << err;
  EXPECT_EQ(buildFds[0], "/dev/null");
  EXPECT_TRUE(buildFds[1].rfind("pipe:", 0) == 0) << buildFds[1];
  EXPECT_EQ(buildFds[1], buildFds[2]) << "stdout and stderr share one pipe";
}

// A run program that writes its pid, then, while fewer than `limit` programs
// have started, appends to a watched file: one write, one cycle, so the tool
// drives itself from cycle to cycle.
class ChainTest : public FaultTest {
 protected:
  void SetUp() override {
    project_.Write("tick", "");
    ctl_.Write("pids", "");
    SetLimit(0);
    std::string run = Script("run.sh", "echo $$ >> " + ctl("pids") +
                                           "\n"
                                           "[ \"$(wc -l < " +
                                           ctl("pids") + ")\" -lt \"$(cat " + ctl("limit") +
                                           ")\" ] && echo x >> " + dir() +
                                           "/tick\n"
                                           "exec sleep 600\n");
    Configure("/bin/true", run);
  }
  void TearDown() override {
    // The harness kills the tool's group; programs that outlived the tool may
    // have left it.
    for (pid_t p : Pids()) {
      KillPid(p, SIGKILL);
    }
  }

  void SetLimit(int n) const {
    ctl_.Write("limit.next", std::to_string(n) + "\n");
    ASSERT_EQ(rename(ctl("limit.next").c_str(), ctl("limit").c_str()), 0);
  }

  std::vector<pid_t> Pids() const {
    std::vector<pid_t> out;
    std::istringstream in(ReadFile(ctl("pids")));
    long p;
    while (in >> p) {
      out.push_back(static_cast<pid_t>(p));
    }
    return out;
  }

  // Runs the chain until `n` programs have started and the last is running.
  void RunTo(Background& b, int n) {
    SetLimit(n);
    Touch(dir() + "/tick");
    ASSERT_TRUE(PollUntil([&] { return CountLines(ctl("pids")) >= n; }, 120s))
        << CountLines(ctl("pids")) << " programs started; log tail: "
        << b.Err().substr(b.Err().size() > 400 ? b.Err().size() - 400 : 0);
    ASSERT_TRUE(b.WaitOut(kRunningNoticeText, n, Deadline(20s)));
    ASSERT_EQ(CountLines(ctl("pids")), n) << "the chain ran past its limit";
  }
};

// Replaced programs are reaped: after 200 cycles the tool's only child is the
// current program (the one replaced last may take a moment to end).
// Killing the tool leaves exactly that program running in its process group,
// as the design intends (it shares the group so that Ctrl+C reaches it), and
// nothing else: no build command, no replaced program.
TEST_F(ChainTest, After200CyclesOnlyTheCurrentProgramRemains) {
  // Orphans come to this process instead of the namespace's init, so what the
  // tool leaves behind can be seen and reaped here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b->Err();
  WaitRegistered(*b, ".");
  RunTo(*b, 200);
  const pid_t current = Pids().back();

  Children kids;
  EXPECT_TRUE(PollUntil(
      [&] {
        kids = ChildrenOf(b->pid());
        return kids.live == std::set<pid_t>{current} && kids.zombies.size() <= 1;
      },
      10s))
      << kids.live.size() << " live children, " << kids.zombies.size() << " zombies";
  EXPECT_EQ(Count(b->Err(), "Signal error"), 0) << b->Err();

  // Kill the tool alone, not its group.
  const pid_t tool = b->pid();
  ASSERT_GT(tool, 0);
  ASSERT_EQ(kill(tool, SIGKILL), 0);
  ASSERT_EQ(b->Wait(Deadline(10s)), 128 + SIGKILL);

  std::set<pid_t> inGroup;
  for (pid_t p : AllPids()) {
    auto st = ReadProcStat(p);
    if (st && st->pgrp == tool && st->state != 'Z') {
      inGroup.insert(p);
    }
  }
  EXPECT_EQ(inGroup, std::set<pid_t>{current}) << "only the current program outlives the tool";
  EXPECT_TRUE(Alive(current));
  for (pid_t p : Pids()) {
    if (p != current) {
      EXPECT_FALSE(Alive(p)) << "replaced program " << p << " still runs";
    }
  }
  KillPid(current, SIGKILL);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// No growth over 1,000 cycles: resident size, descriptors and zombies at
// cycle 1,000 as at cycle 100.
TEST_F(ChainTest, MemoryAndDescriptorsFlatOver1000Cycles) {
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b->Err();
  WaitRegistered(*b, ".");
  RunTo(*b, 100);
  const long rss100 = StatusKb(b->pid(), "VmRSS");
  const int fds100 = FdCount(b->pid());
  const size_t zombies100 = ChildrenOf(b->pid()).zombies.size();

  RunTo(*b, 1000);
  const long rss1000 = StatusKb(b->pid(), "VmRSS");
  const int fds1000 = FdCount(b->pid());
  const size_t zombies1000 = ChildrenOf(b->pid()).zombies.size();
  std::cout << "cycles: RSS at 100 " << rss100 << " KiB, at 1000 " << rss1000 << " KiB; fds "
            << fds100 << " / " << fds1000 << "; zombies " << zombies100 << " / " << zombies1000
            << "\n";

  EXPECT_EQ(fds1000, fds100);
  EXPECT_LE(zombies1000, zombies100 + 1);
  if (!Sanitized()) {
    EXPECT_LE(rss1000 - rss100, 512) << "resident size grew by more than 512 KiB";
  }
}

// 100 MB of build output neither blocks the build on a full pipe nor stays
// resident once the build is over.
TEST_F(FaultTest, BuildWriting100MBOfOutput) {
  std::string build = Script("build.sh", "[ -e " + ctl("big") +
                                             " ] || exit 0\n"
                                             "yes frelvo-build-output | head -c 104857600\n");
  Configure(build, "/bin/true");
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b->Err();
  WaitRegistered(*b, ".");
  const long rssBefore = StatusKb(b->pid(), "VmRSS");
  const int running = Count(b->Out(), kRunningNoticeText);

  ctl_.Write("big", "");
  Touch(dir() + "/main.go");
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, running + 1, Deadline(60s)))
      << b->Err().substr(0, 500);
  EXPECT_EQ(Count(b->Err(), "BuildCode failed"), 0);
  const long rssAfter = StatusKb(b->pid(), "VmRSS"), hwm = StatusKb(b->pid(), "VmHWM");
  std::cout << "100 MB build: RSS " << rssBefore << " -> " << rssAfter << " KiB, peak " << hwm
            << " KiB\n";
  if (!Sanitized()) {
    EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << "the build's output stayed resident";
  }
}

// A build that does not end holds the cycle: writes meanwhile start nothing,
// and each of them starts its cycle once the build ends.
TEST_F(FaultTest, BuildThatNeverEndsHoldsLaterWrites) {
  std::string build = BlockingBuild(ctl("block"));
  Configure(build, "/bin/true");
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b->Err();
  WaitRegistered(*b, ".");

  ctl_.Write("block", "");
  Touch(dir() + "/first");
  ASSERT_TRUE(PollUntil([&] { return fs::exists(ctl("entered")); }, 20s)) << b->Err();
  const int cycles = Count(b->Out(), kRebuildingText);
  Touch(dir() + "/second");
  Touch(dir() + "/third");
  // Nothing to wait for: the point is that nothing happens while the build runs.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(b->Out(), kRebuildingText), cycles);
  EXPECT_EQ(Count(b->Err(), "modified file: ./second"), 0);

  ctl_.Write("release", "");
  EXPECT_TRUE(b->WaitErr("modified file: ./third\n", 1, Deadline(20s)));
  EXPECT_TRUE(b->WaitOut(kRebuildingText, cycles + 2, Deadline(20s)));
  EXPECT_EQ(Count(b->Err(), "modified file: ./second\n"), 1);
}

// The configuration is read afresh in every cycle: a deleted or broken file
// ends the tool with the fatal message at the next cycle.
TEST_F(FaultTest, ConfigDeletedOrBrokenWhileRunning) {
  struct {
    const char* name;
    bool remove;       // else replaced by broken TOML
    std::string want;  // the fatal message after the time prefix; {dir} is the project
  } cases[] = {
      {"deleted", true, "ReadConfig failed: Config File \".frelvo\" Not Found in \"[{dir}]\"\n"},
      {"broken", false, "ReadConfig failed: While parsing config: ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    project.Write(".frelvo.toml", ConfigText("/bin/true", "/bin/true", project.path()));
    Background b({"run"}, project.path());
    ASSERT_TRUE(b.WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b.Err();
    WaitWatched(b, project.path() + "/.probe", "./.probe");

    if (c.remove) {
      fs::remove(project.path() + "/.frelvo.toml");
    } else {
      ctl_.Write("broken.toml", "buildcmd = \"unterminated\n");
      ASSERT_EQ(rename(ctl("broken.toml").c_str(), (project.path() + "/.frelvo.toml").c_str()), 0);
    }
    Touch(project.path() + "/main.go");
    EXPECT_EQ(b.Wait(Deadline(20s)), 1) << b.Err();
    std::string want = std::regex_replace(c.want, std::regex(R"(\{dir\})"), project.path());
    std::string err = MaskTimes(b.Err());
    EXPECT_NE(err.find("TS " + want), std::string::npos) << err;
    const std::string hint =
        "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), hint.size())), hint) << err;
  }
}

// A configuration file that is no small regular file would be read for ever
// (a device), block (a FIFO) or fill the memory; a NUL would cut a command
// line short. Each ends the tool with the fatal line that says why.
TEST_F(FaultTest, ConfigThatCannotBeTakenAsItIsIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> make;
    std::string want;  // after "ReadConfig failed: "; {file} is the configuration file
  } cases[] = {
      {"a link to /dev/zero",
       [](const std::string& file) { ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0); },
       "read {file}: not a regular file"},
      {"a FIFO", [](const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); },
       "read {file}: not a regular file"},
      {"larger than 1 MiB",
       [](const std::string& file) {
         std::ofstream(file) << ConfigText("/bin/true", "/bin/true", "") << "# "
                             << std::string(1 << 20, 'x') << "\n";
       },
       "read {file}: larger than 1 MiB"},
      {"a NUL in runCmd",
       [](const std::string& file) {
         std::ofstream(file) << "buildcmd = \"/bin/true\"\nruncmd = \"/bin/sleep\\u0000 1000\"\n";
       },
       "runCmd: want a command line without NUL bytes, got \"/bin/sleep\\x00 1000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir project;
    const std::string file = project.path() + "/.frelvo.toml";
    c.make(file);
    Background b({"run"}, project.path());
    EXPECT_EQ(b.Wait(Deadline(20s)), 1) << b.Err();
    const std::string want =
        "TS ReadConfig failed: " + std::regex_replace(c.want, std::regex(R"(\{file\})"), file) +
        "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";
    const std::string err = MaskTimes(b.Err());
    EXPECT_TRUE(err.ends_with(want)) << err;
    EXPECT_EQ(Count(b.Out(), kRunningNoticeText), 0);
  }
}

// Removing the whole project (the working directory) leaves nothing to watch:
// the tool and its program go on, quietly, without spinning.
TEST_F(FaultTest, ProjectDirectoryRemovedWhileRunning) {
  fs::create_directories(dir() + "/pkg/sub");
  std::string run = Script("run.sh", "echo $$ > " + ctl("pid") + "\nexec sleep 600\n");
  Configure("/bin/true", run);
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b->Err();
  WaitRegistered(*b, dir() + "/pkg/sub");
  pid_t program = 0;
  ASSERT_TRUE(PollUntil(
      [&] {
        program = static_cast<pid_t>(atol(ReadFile(ctl("pid")).c_str()));
        return program > 0 && ChildrenOf(b->pid()).live.count(program) > 0;
      },
      10s));

  fs::remove_all(dir());
  // Let the deletion events drain, then watch for a while.
  std::this_thread::sleep_for(300ms);
  const size_t errSize = b->Err().size();
  const long ticks = ReadProcStat(b->pid())->ticks;
  std::this_thread::sleep_for(1s);

  EXPECT_TRUE(Alive(b->pid())) << b->Err();
  EXPECT_TRUE(Alive(program));
  EXPECT_EQ(b->Err().size(), errSize) << "log keeps growing: " << b->Err().substr(errSize, 500);
  EXPECT_LT(ReadProcStat(b->pid())->ticks - ticks, sysconf(_SC_CLK_TCK) / 5)
      << "the tool spins with nothing to watch";
  EXPECT_EQ(b->Err().find("error:"), std::string::npos) << b->Err();
  KillPid(program, SIGKILL);
}

// frelvo run started in a working directory that was removed, with no
// configuration to be found: the first cycle's build step cannot determine
// the directory and says so before any read of the file, the start-up read
// of the listen key writes nothing, and the registration's read ends the tool.
TEST_F(FaultTest, StartedInARemovedWorkingDirectory) {
  const std::string gone = dir() + "/gone";
  fs::create_directory(gone);
  std::string script =
      "cd \"$D\" && rmdir \"$D\" || exit 77; exec timeout -s KILL 30 \"$FRELVO\" " +
      std::string("run >\"$L/out\" 2>\"$L/err\"");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  env.insert(env.end(), {"FRELVO=" + FrelvoBin(), "D=" + gone, "L=" + ctl_.path()});
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), envp.data()),
            0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string banner =
      "\x1b[32m\n"
      " _____ ____  _____ _  __     __ ___  \n"
      "|  ___|  _ \\| ____| | \\ \\   / // _ \\ \n"
      "| |_  | |_) |  _| | |  \\ \\ / /| | | |\n"
      "|  _| |  _ <| |___| |___\\ V / | |_| |\n"
      "|_|   |_| \\_\\_____|_____|\\_/   \\___/ v1.0.8 built with " FRELVO_TOOLCHAIN "\x1b[0m\n";
  EXPECT_EQ(MaskTimes(ReadFile(ctl("out"))),
            banner + kRebuildingBanner +
                "ERROR TS Couldn't discover absolute path\nERROR TS getwd: no such file or "
                "directory\n");
  EXPECT_EQ(MaskTimes(ReadFile(ctl("err"))),
            "TS BuildCode failed: Getwd failed: getwd: no such file or directory\n"
            "TS ReadConfig failed: Config File \".frelvo\" Not Found in \"[]\"\n"
            "you need run command \"frelvo initconf\" to initialize the configuration first!\n");
}

// A watched directory replaced by a file, then by a directory again: the file
// is an ordinary entry of its parent, and the new directory is watched anew.
TEST_F(FaultTest, WatchedDirectoryReplacedByFile) {
  fs::create_directory(dir() + "/sub");
  Configure("/bin/true", "/bin/true");
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 1, Deadline(20s))) << b->Err();
  WaitRegistered(*b, dir() + "/sub");

  fs::remove(dir() + "/sub/.probe");
  fs::remove(dir() + "/sub");
  int running = Count(b->Out(), kRunningNoticeText);
  Touch(dir() + "/sub");  // now a file
  EXPECT_TRUE(b->WaitErr("modified file: ./sub\n", 1, Deadline(20s))) << b->Err();
  EXPECT_TRUE(b->WaitOut(kRunningNoticeText, running + 1, Deadline(20s)));

  fs::remove(dir() + "/sub");
  // The loop tests a remove event's path when it takes the event: let it take
  // this one before a directory of that name exists again.
  WaitRegistered(*b, ".");
  fs::create_directory(dir() + "/sub");
  EXPECT_TRUE(b->WaitErr("added file: ./sub\n", 1, Deadline(20s))) << b->Err();
  running = Count(b->Out(), kRunningNoticeText);
  Touch(dir() + "/sub/x.go");
  EXPECT_TRUE(b->WaitErr("modified file: sub/x.go\n", 1, Deadline(20s))) << b->Err();
  EXPECT_TRUE(b->WaitOut(kRunningNoticeText, running + 1, Deadline(20s)));
  EXPECT_EQ(Count(b->Err(), "Remove watch failed"), 0) << b->Err();
  EXPECT_EQ(Count(b->Err(), "Add watch failed"), 0) << b->Err();
}

// Starts frelvo run under a seccomp filter that refuses kill(2) (and
// pidfd_send_signal) for the given signals with EPERM: the kernel's own
// answer when a process may not be signalled, which root otherwise never gets.
class RefusedSignals {
 public:
  RefusedSignals(const std::string& cwd, std::vector<int> refused) {
    std::string bin = FrelvoBin();
    std::string pwd = "PWD=" + cwd;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("PWD=", 0) != 0) {
        env.emplace_back(*e);
      }
    }
    env.push_back(pwd);
    std::vector<char*> cenv;
    for (auto& s : env) {
      cenv.push_back(s.data());
    }
    cenv.push_back(nullptr);
    std::string run = "run";
    char* argv[] = {bin.data(), run.data(), nullptr};

    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0,
                 static_cast<unsigned char>(2 * refused.size() + 1)),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
    };
    for (size_t i = 0; i < refused.size(); ++i) {
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(refused[i]), 0, 1));
      prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};

    std::string out = logs_.path() + "/out", err = logs_.path() + "/err";
    outPath_ = out;
    errPath_ = err;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until execve.
      setpgid(0, 0);
      int in = open("/dev/null", O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
          chdir(cwd.c_str()) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        _exit(127);
      }
      close(in);
      close(o);
      close(e);
      execve(bin.c_str(), argv, cenv.data());
      _exit(127);
    }
  }
  ~RefusedSignals() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RefusedSignals(const RefusedSignals&) = delete;
  RefusedSignals& operator=(const RefusedSignals&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(outPath_); }
  std::string Err() const { return ReadFile(errPath_); }
  // The exit status, or -1 when the tool is still running at the deadline.
  int Wait(std::chrono::milliseconds timeout) {
    int status = 0;
    if (!PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
      return -1;
    }
    pid_ = -1;  // reaped: the destructor must not signal a reused id
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  TempDir logs_;
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
};

// When the interrupt cannot be sent the tool falls back to the kill signal;
// when neither can be sent it ends at once with status 1.
TEST_F(FaultTest, KillFallbackAndExitWhenNoSignalCanBeSent) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the seccomp filter here is written for x86-64 system call numbers";
#endif
  struct {
    const char* name;
    std::vector<int> refused;
    bool toolEnds;
  } cases[] = {
      {"interrupt refused", {SIGINT}, false},
      {"both refused", {SIGINT, SIGKILL}, true},
  };
  const std::regex kSignalRefused(
      "\nTS Signal error: [^\n]*operation not permitted\nTS gracefulStop doing kill\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project, ctl;
    ctl.Write("run.sh", "#!/bin/sh\necho $$ >> " + ctl.path() + "/pids\nexec sleep 600\n", 0755);
    project.Write(".frelvo.toml",
                  ConfigText("/bin/true", "/bin/sh " + ctl.path() + "/run.sh", project.path()));
    RefusedSignals t(project.path(), c.refused);
    ASSERT_TRUE(PollUntil([&] { return Count(t.Out(), kRunningNoticeText) == 1; }, 20s)) << t.Err();
    pid_t first = 0;
    ASSERT_TRUE(PollUntil(
        [&] {
          first = static_cast<pid_t>(atol(ReadFile(ctl.path() + "/pids").c_str()));
          return first > 0;
        },
        10s));
    // Writes until one comes through (the watches may not be in place yet).
    ASSERT_TRUE(PollUntil(
        [&] {
          Touch(project.path() + "/main.go");
          std::this_thread::sleep_for(100ms);
          return Count(t.Err(), "modified file: ./main.go") > 0;
        },
        20s))
        << t.Err();

    const std::string stop = StopText(first);
    if (c.toolEnds) {
      EXPECT_EQ(t.Wait(20s), 1) << t.Err();
      std::string err = MaskTimes(t.Err());
      EXPECT_TRUE(std::regex_search(err, kSignalRefused)) << err;
      // Nothing after the two lines, and no program started after the stop banner.
      EXPECT_EQ(err.substr(err.size() - std::string("TS gracefulStop doing kill\n").size()),
                "TS gracefulStop doing kill\n");
      std::string out = t.Out();
      EXPECT_NE(out.find(stop), std::string::npos) << out;
      EXPECT_EQ(out.find(kBuiltText, out.find(stop)), std::string::npos);
      EXPECT_TRUE(Alive(first)) << "the old program is not touched further";
    } else {
      EXPECT_TRUE(PollUntil([&] { return Count(t.Out(), kRunningNoticeText) >= 2; }, 20s))
          << t.Err();
      std::string err = MaskTimes(t.Err());
      EXPECT_TRUE(std::regex_search(err, kSignalRefused)) << err;
      EXPECT_TRUE(PollUntil([&] { return !Alive(first); }, 10s)) << "the kill signal was sent";
      EXPECT_TRUE(Alive(t.pid()));
    }
    // The started programs left the tool's group only if the tool ended.
    std::istringstream pids(ReadFile(ctl.path() + "/pids"));
    long p;
    while (pids >> p) {
      KillPid(static_cast<pid_t>(p), SIGKILL);
    }
  }
}

}  // namespace
}  // namespace frelvo::e2e
