// Watching by scanning (the poll key) with the built binary: the log lines,
// the bad values, and a FUSE mount whose underlying writes raise no inotify event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

using namespace std::chrono_literals;

void Append(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

// The number of inotify instances the process holds.
int inotifyDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    if (std::filesystem::read_symlink(fd.path(), linkEc).string() == "anon_inode:inotify") {
      ++n;
    }
  }
  return n;
}

// A project watched from dir (the tool's working directory); writes to it
// may be made through another path to the same files (writeDir).
class PollTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string W(const std::string& rel) const { return writeDir_ + "/" + rel; }

  void Configure(const std::string& poll, const std::string& exclude = "\"vendor\"") const {
    testing::WriteFile(W(".frelvo.toml"), "buildcmd = \"/bin/true\"\nexcludedir = [" + exclude +
                                              "]\nprojectdir = \"" + dir_ +
                                              "\"\nruncmd = \"/bin/sleep 1000\"\n" + poll);
  }

  std::unique_ptr<Background> Start() const {
    return std::make_unique<Background>(std::vector<std::string>{"run"}, dir_);
  }

  // Waits until the top directory is watched: a probe file written through
  // writeDir until the write is reported.
  void WaitWatched(const Background& b) const {
    ASSERT_TRUE(WaitFor(
        [&] {
          Append(W(".probe"));
          return b.WaitErr("modified file: ./.probe\n", 1, 500ms);
        },
        20s))
        << b.Err();
    WaitIdle(b);
  }

  static void WaitIdle(const Background& b) {
    ASSERT_TRUE(WaitFor(
        [&] {
          const int writes = Count(b.Err(), "modified file: ");
          const int started = Count(b.Out(), kRebuildingText);
          return started == writes + 1 && Count(b.Out(), kRunningNoticeText) == started;
        },
        20s))
        << b.Err();
  }

  // One more write, waited for; every change made before it has been handled
  // once it is reported, since a scan reports the top directory first.
  void Sync(const Background& b, const std::string& through) {
    ++syncs_;
    Append(through + "/.sync");
    ASSERT_TRUE(b.WaitErr("modified file: ./.sync\n", syncs_)) << b.Err();
    WaitIdle(b);
  }

  // The log with times masked, less the probes' and syncs' lines.
  static std::string Log(const Background& b) {
    std::string log = MaskTimes(b.Err()), out;
    for (size_t pos = 0; pos < log.size();) {
      size_t end = log.find("\nTS ", pos);
      end = end == std::string::npos ? log.size() : end + 1;
      std::string_view line(log.data() + pos, end - pos);
      if (!line.ends_with("/.probe\n") && !line.ends_with("/.sync\n")) {
        out += line;
      }
      pos = end;
    }
    return out;
  }

  TempDir project_;
  std::string dir_ = project_.path();
  std::string writeDir_ = project_.path();
  int syncs_ = 0;
};

TEST_F(PollTest, ChangesAreLoggedAsInotifyWouldAndNoInotifyIsUsed) {
  project_.Write("main.go", "package main\n");
  project_.Write("pkg/util/util.go", "package util\n");
  project_.Write("vendor/v.go", "package v\n");
  Configure("poll = \"100ms\"\n");
  auto b = Start();
  WaitWatched(*b);
  EXPECT_EQ(inotifyDescriptors(b->pid()), 0);

  Append(P("main.go"));
  ASSERT_TRUE(b->WaitErr("modified file: ./main.go\n")) << b->Err();
  WaitIdle(*b);
  Append(P("pkg/util/util.go"));
  Append(P("vendor/v.go"));  // excluded: never scanned
  ASSERT_TRUE(b->WaitErr("modified file: " + P("pkg/util/util.go") + "\n")) << b->Err();
  WaitIdle(*b);
  ASSERT_EQ(mkdir(P("newpkg").c_str(), 0755), 0);
  ASSERT_TRUE(b->WaitErr("added file: ./newpkg\n")) << b->Err();
  Append(P("newpkg/n.go"));
  ASSERT_TRUE(b->WaitErr("modified file: newpkg/n.go\n")) << b->Err();
  WaitIdle(*b);
  ASSERT_EQ(system(("rm -rf " + P("newpkg")).c_str()), 0);
  ASSERT_TRUE(b->WaitErr("deleted file: newpkg\n")) << b->Err();
  Sync(*b, dir_);
  EXPECT_EQ(Log(*b), "TS modified file: ./main.go\nTS modified file: " + P("pkg/util/util.go") +
                         "\nTS added file: ./newpkg\nTS modified file: newpkg/n.go\n"
                         "TS deleted file: newpkg\n");
}

TEST_F(PollTest, BadValuesEndTheToolBeforeTheFirstBuild) {
  const std::string hint =
      "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";
  const std::pair<std::string, std::string> cases[] = {
      {"poll = 10\n", "poll: 10 (milliseconds) is below the minimum of 50ms"},
      {"poll = \"49ms\"\n", "poll: \"49ms\" is below the minimum of 50ms"},
      {"poll = \"1 s\"\n", "poll: invalid duration \"1 s\""},
      {"poll = false\n", "poll: want milliseconds or a duration string, got a boolean"},
  };
  for (const auto& [value, message] : cases) {
    Configure(value);
    Result r = RunFrelvo({"run"}, dir_);
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(MaskTimes(r.err), "TS ReadConfig failed: " + message + hint) << value;
    EXPECT_EQ(Count(r.out, kRebuildingText), 0) << value;
  }
}

// The project seen through a bindfs mount, as a container sees a host's
// folder: writes made to the underlying directory reach the mount's files
// but raise no inotify event on it.
class BindfsTest : public PollTest {
 protected:
  void SetUp() override {
    if (system("command -v bindfs >/dev/null") != 0) {
      GTEST_FAIL() << "bindfs is not on PATH; scripts/deps.sh installs it (make test does)";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "FUSE is not available here (/dev/fuse cannot be opened): no bindfs mount";
    }
    const std::string log = logs_ / "bindfs.log";
    if (system(("bindfs " + under_.path() + " " + mount_.path() + " >" + log + " 2>&1").c_str()) !=
        0) {
      GTEST_SKIP() << "FUSE is not available here: bindfs could not mount: " << ReadFile(log);
    }
    mounted_ = true;
    dir_ = mount_.path();
    writeDir_ = under_.path();
  }

  void TearDown() override {
    b_.reset();  // its working directory is on the mount
    if (mounted_ &&
        system(("fusermount3 -u " + mount_.path() + " 2>/dev/null || umount -l " + mount_.path())
                   .c_str()) != 0) {
      ADD_FAILURE() << "could not unmount " << mount_.path();
    }
  }

  TempDir under_, mount_, logs_;
  bool mounted_ = false;
  std::unique_ptr<Background> b_;
};

// The premise: with inotify, only writes made through the mount are seen.
TEST_F(BindfsTest, InotifySeesOnlyWritesThroughTheMount) {
  testing::WriteFile(W("main.go"), "package main\n");
  Configure("");
  b_ = Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        Append(P(".probe"));
        return b_->WaitErr("modified file: ./.probe\n", 1, 200ms);
      },
      20s))
      << b_->Err();
  WaitIdle(*b_);
  Append(W("main.go"));
  Sync(*b_, dir_);  // through the mount: reported, and after anything before it
  EXPECT_EQ(Log(*b_), "");
}

TEST_F(BindfsTest, PollRebuildsOnWritesThroughTheUnderlyingDirectory) {
  testing::WriteFile(W("main.go"), "package main\n");
  testing::WriteFile(W("pkg/p.go"), "package pkg\n");
  Configure("poll = \"100ms\"\n");
  b_ = Start();
  WaitWatched(*b_);
  Append(W("main.go"));
  ASSERT_TRUE(b_->WaitErr("modified file: ./main.go\n")) << b_->Err();
  WaitIdle(*b_);
  Append(W("pkg/p.go"));
  ASSERT_TRUE(b_->WaitErr("modified file: " + P("pkg/p.go") + "\n")) << b_->Err();
  WaitIdle(*b_);
  Sync(*b_, writeDir_);
  // Each reported write has had its cycle (WaitIdle); the probes may have
  // been reported more than once, the mount's attributes being cached.
  EXPECT_EQ(Log(*b_), "TS modified file: ./main.go\nTS modified file: " + P("pkg/p.go") + "\n");
}

}  // namespace
}  // namespace frelvo::e2e
