// Watching with the built binary: what starts a rebuild cycle, what is logged,
// which directories are watched, and how start-up fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

using namespace std::chrono_literals;

// One write(2) of one byte: a single IN_MODIFY (plus IN_CREATE for a new file).
void Append(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

// A project in one temp directory, the tool's working directory; scripts and
// anything else the tool must not see live in another.
class RunTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return project_.path() + "/" + rel; }
  std::string Ctl(const std::string& rel) const { return ctl_.path() + "/" + rel; }
  void Mkdir(const std::string& rel) const { ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0) << rel; }

  // The configuration as initconf writes it, projectdir the working directory
  // unless given; the build always succeeds and the program idles.
  void Configure(const std::string& exclude = "\".git\", \"tmp\", \"vendor\"",
                 const std::string& runCmd = "/bin/sleep 1000", std::string projectDir = "") const {
    if (projectDir.empty()) {
      projectDir = project_.path();
    }
    project_.Write(".frelvo.toml", "buildcmd = \"/bin/true\"\nexcludedir = [" + exclude +
                                       "]\nprojectdir = \"" + projectDir + "\"\nruncmd = \"" +
                                       runCmd + "\"\n");
  }

  std::unique_ptr<Background> Start() const {
    return std::make_unique<Background>(std::vector<std::string>{"run"}, project_.path());
  }

  // Waits until dir (relative to the project, "." for the top) is watched:
  // writes to a probe file in it are repeated until one is reported.
  void WaitWatched(const Background& b, const std::string& dir) const {
    const std::string file = P(dir + "/.probe");
    const std::string line =
        "modified file: " + (dir == "." ? std::string("./.probe") : file) + "\n";
    ASSERT_TRUE(WaitFor(
        [&] {
          Append(file);
          return b.WaitErr(line, 1, 200ms);
        },
        20s))
        << b.Err();
    WaitIdle(b);
  }

  // Waits until every reported write has had its cycle and the cycle ended.
  static void WaitIdle(const Background& b) {
    int writes = 0, started = 0, running = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::string err = b.Err(), out = b.Out();
          writes = Count(err, "modified file: ");
          started = Count(out, kRebuildingText);
          running = Count(out, kRunningNoticeText);
          return started == writes + 1 && running == started;
        },
        20s))
        << writes << " writes, " << started << " cycles, " << running << " started\n"
        << b.Err();
  }

  // One more write in the working directory, waited for: every change made
  // before it has been handled once its line is there.
  void Sync(const Background& b) {
    ++syncs_;
    Append(P(".sync"));
    ASSERT_TRUE(b.WaitErr("modified file: ./.sync\n", syncs_)) << b.Err();
    WaitIdle(b);
  }

  // The log with the times masked, less the lines of probes and syncs.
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

  TempDir project_, ctl_;
  int syncs_ = 0;
};

TEST_F(RunTest, EachWriteInTheWorkingDirectoryIsOneCycle) {
  project_.Write("main.go", "package main\n");
  Configure();
  auto b = Start();
  WaitWatched(*b, ".");
  const int cycles = Count(b->Out(), kRebuildingText);
  for (int i = 1; i <= 3; ++i) {
    Append(P("main.go"));
    ASSERT_TRUE(b->WaitErr("modified file: ./main.go\n", i)) << b->Err();
    WaitIdle(*b);
  }
  Sync(*b);
  EXPECT_EQ(Log(*b),
            "TS modified file: ./main.go\nTS modified file: ./main.go\n"
            "TS modified file: ./main.go\n");
  EXPECT_EQ(Count(b->Out(), kRebuildingText), cycles + 4);  // three writes and the sync
}

TEST_F(RunTest, SubdirectoryWritesCarryTheCollectedAbsolutePath) {
  project_.Write("pkg/util/util.go", "package util\n");
  Configure();
  auto b = Start();
  WaitWatched(*b, "pkg/util");
  Append(P("pkg/util/util.go"));
  Append(P("pkg/x.go"));
  Append(P("top.go"));
  Sync(*b);
  EXPECT_EQ(Log(*b), "TS modified file: " + P("pkg/util/util.go") +
                         "\nTS modified file: " + P("pkg/x.go") + "\nTS modified file: ./top.go\n");
}

TEST_F(RunTest, ChangesWithoutAWriteStartNoCycle) {
  project_.Write("a.go", "package a\n");
  project_.Write("b.go", "package b\n");
  project_.Write("c.go", "package c\n");
  ctl_.Write("moved.go", "package moved\n");
  Configure();
  auto b = Start();
  WaitWatched(*b, ".");
  ASSERT_EQ(chmod(P("a.go").c_str(), 0600), 0);                      // attributes only
  ASSERT_EQ(utimensat(AT_FDCWD, P("a.go").c_str(), nullptr, 0), 0);  // a touch of the times
  int fd = open(P("empty.go").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(unlink(P("b.go").c_str()), 0);
  ASSERT_EQ(rename(P("c.go").c_str(), P("d.go").c_str()), 0);
  ASSERT_EQ(rename(Ctl("moved.go").c_str(), P("moved.go").c_str()), 0);  // moved in
  Sync(*b);
  EXPECT_EQ(Log(*b), "");  // and each cycle came from a probe or the sync
}

TEST_F(RunTest, NewDirectoriesAreWatchedEvenWithAnExcludedName) {
  Configure();
  auto b = Start();
  WaitWatched(*b, ".");
  Mkdir("newpkg");
  Mkdir("vendor");  // excluded names count only for the walk at start-up
  ASSERT_TRUE(b->WaitErr("added file: ./vendor\n")) << b->Err();
  Append(P("newpkg/n.go"));
  // Registered as cleaned: the new watch's events have no leading ./
  ASSERT_TRUE(b->WaitErr("modified file: newpkg/n.go\n")) << b->Err();
  Append(P("vendor/v.go"));
  ASSERT_TRUE(b->WaitErr("modified file: vendor/v.go\n")) << b->Err();
  WaitIdle(*b);
  EXPECT_EQ(Log(*b),
            "TS added file: ./newpkg\nTS added file: ./vendor\n"
            "TS modified file: newpkg/n.go\nTS modified file: vendor/v.go\n");
}

// Files that come with a new directory are written before its watch exists:
// each way of making a tree gives a cycle with a write line for one of its
// files, every time.
TEST_F(RunTest, FilesArrivingWithANewDirectoryStartACycle) {
  ctl_.Write("src/lib/lib.go", "package lib\n");
  ctl_.Write("src/lib/more/more.go", "package more\n");
  ASSERT_EQ(system(("tar -C " + Ctl("src") + " -cf " + Ctl("lib.tar") + " lib").c_str()), 0);
  const std::string git =
      "git -C " + project_.path() + " -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
  project_.Write("main.go", "package main\n");
  ASSERT_EQ(system((git + "init -q && " + git + "add main.go && " + git + "commit -qm base && " +
                    git + "checkout -qb feature && mkdir -p " + P("gitpkg/sub") + " && cp " +
                    Ctl("src/lib/lib.go") + " " + P("gitpkg/sub/") + " && " + git +
                    "add gitpkg && " + git + "commit -qm pkg && " + git + "checkout -q main")
                       .c_str()),
            0);
  ASSERT_NE(access(P("gitpkg").c_str(), F_OK), 0);
  Configure();
  auto b = Start();
  WaitWatched(*b, ".");
  struct Case {
    std::string what, command, below;  // below: where its files land
  } cases[] = {
      {"mkdir and write", "mkdir " + P("made") + " && echo 'package made' > " + P("made/m.go"),
       "made/"},
      {"cp -r", "cp -r " + Ctl("src/lib") + " " + P("copied"), "copied/"},
      {"tar -x",
       "mkdir " + P("unpacked") + " && tar -C " + P("unpacked") + " -xf " + Ctl("lib.tar"),
       "unpacked/"},
      {"git checkout", git + "checkout -q feature", "gitpkg/"},
  };
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + " #" + std::to_string(round));
      // Made in the working directory: registered as cleaned, no leading ./
      const std::string line = "modified file: " + c.below;
      const int before = Count(b->Err(), line);
      ASSERT_EQ(system(c.command.c_str()), 0);
      EXPECT_TRUE(WaitFor([&] { return Count(b->Err(), line) > before; }, 5s)) << b->Err();
      WaitIdle(*b);
      const std::string undo =
          c.what == "git checkout" ? git + "checkout -q main" : "rm -rf " + P(c.below);
      ASSERT_EQ(system(undo.c_str()), 0);
      Sync(*b);
    }
  }
}

TEST_F(RunTest, ExcludedDirectoriesAreNeverWatched) {
  project_.Write("vendor/lib/lib.go", "package lib\n");
  project_.Write("pkg/vendor/v.go", "package v\n");
  project_.Write("pkg/Vendor/v.go", "package v\n");  // names match by exact bytes
  project_.Write("zz/z.go", "package z\n");          // collected last
  Configure();
  auto b = Start();
  WaitWatched(*b, "zz");
  Append(P("vendor/lib/lib.go"));
  Append(P("vendor/top.go"));
  Append(P("pkg/vendor/v.go"));
  Append(P("pkg/Vendor/v.go"));
  Sync(*b);
  EXPECT_EQ(Log(*b), "TS modified file: " + P("pkg/Vendor/v.go") + "\n");
}

TEST_F(RunTest, WritesOfTheStartedProgramStartCycles) {
  // The second and third programs each write once into the project, each a
  // file of its own: when the watch's probes start both in quick succession,
  // two writes of one file could reach the queue as one event. The first
  // program starts before anything is watched, the later ones stay quiet.
  ctl_.Write("prog.sh",
             "#!/bin/sh\n"
             "n=$(cat " +
                 Ctl("n") +
                 " 2>/dev/null || echo 0)\n"
                 "n=$((n + 1))\n"
                 "echo $n > " +
                 Ctl("n") +
                 "\n"
                 "if [ $n -ge 2 ] && [ $n -le 3 ]; then echo $n >> " +
                 P("gen") +
                 "$n.txt; fi\n"
                 "exec /bin/sleep 1000\n",
             0755);
  Configure("", "/bin/sh " + Ctl("prog.sh"));
  auto b = Start();
  const auto started = [&] {
    const std::string n = ReadFile(Ctl("n"));
    return n.empty() ? 0 : std::stoi(n);
  };
  // The first program counts itself before a probe's cycle can replace it.
  ASSERT_TRUE(WaitFor([&] { return started() == 1; }, 20s));
  WaitWatched(*b, ".");
  ASSERT_TRUE(b->WaitErr("modified file: ./gen3.txt\n")) << b->Err();
  WaitIdle(*b);
  // A quiet program has passed its check before the sync interrupts it.
  ASSERT_TRUE(WaitFor([&] { return started() >= 4; }, 20s)) << ReadFile(Ctl("n"));
  Sync(*b);
  EXPECT_EQ(Log(*b), "TS modified file: ./gen2.txt\nTS modified file: ./gen3.txt\n");
}

// Names that are plain text are logged byte for byte; one that holds a line
// break, an escape sequence or bytes that are not UTF-8 is logged quoted, so
// it can neither forge a log line nor drive the terminal.
TEST_F(RunTest, NamesAreLoggedSafely) {
  const std::string plain = "a b ü";
  const std::string forged = "x\n2024/03/05 14:07:09 added file: ./fake";
  const std::string title = "\x1b]0;owned\x07\x1b[2J";
  const std::string bytes = "y\xfe";
  Mkdir(plain);
  ASSERT_TRUE(std::filesystem::create_directories(P(forged)));  // its date holds slashes
  Configure();
  auto b = Start();
  WaitWatched(*b, plain);
  Append(P(plain + "/p.go"));
  Append(P(forged + "/f.go"));
  Append(P(title));
  Append(P(bytes + ".go"));
  Sync(*b);
  EXPECT_EQ(Log(*b), "TS modified file: " + P(plain + "/p.go") + "\nTS modified file: \"" +
                         P("x\\n2024/03/05 14:07:09 added file: ./fake/f.go") +
                         "\"\nTS modified file: \"./\\x1b]0;owned\\a\\x1b[2J\"\n"
                         "TS modified file: \"./y\\xfe.go\"\n");
}

TEST_F(RunTest, LinksInTheTreeAreNeitherWatchedNorFollowed) {
  Mkdir("real");
  Mkdir("real/sub");
  ASSERT_EQ(symlink(".", P("self").c_str()), 0);
  ASSERT_EQ(symlink("..", P("real/up").c_str()), 0);  // a loop through the parent
  ASSERT_EQ(symlink(P("real").c_str(), P("zlink").c_str()), 0);
  Configure();
  auto b = Start();
  WaitWatched(*b, "real/sub");
  // A write through a link is reported under the directory's own name.
  Append(P("zlink/sub/s.go"));
  Append(P("self/real/up/t.go"));
  Sync(*b);
  EXPECT_EQ(Log(*b), "TS modified file: " + P("real/sub/s.go") + "\nTS modified file: ./t.go\n");
}

// A save while the first build runs (nothing is watched yet) is not lost:
// one more cycle follows the first, with the write's line. Files written
// before the first cycle, and an excluded directory, start nothing.
TEST_F(RunTest, SaveDuringTheFirstBuildStartsOneMoreCycle) {
  project_.Write("old.go", "package main\n");
  const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("old.go").c_str(), anHourAgo, 0), 0);
  ctl_.Write("build.sh",
             "#!/bin/sh\n[ -e " + Ctl("built") + " ] || { : > " + Ctl("built") + "; sleep 2; }\n",
             0755);
  for (bool coalesce : {false, true}) {
    SCOPED_TRACE(coalesce ? "coalesce" : "each write");
    std::remove(Ctl("built").c_str());
    project_.Write(".frelvo.toml", "buildcmd = \"" + Ctl("build.sh") +
                                       "\"\nexcludedir = [\"tmp\"]\nprojectdir = \"" +
                                       project_.path() + "\"\nruncmd = \"/bin/sleep 1000\"\n" +
                                       (coalesce ? "coalesce = true\n" : ""));
    auto b = Start();
    ASSERT_TRUE(WaitFor([&] { return access(Ctl("built").c_str(), F_OK) == 0; }, 20s));
    std::this_thread::sleep_for(700ms);
    project_.Write("main.go", "package main\n");
    project_.Write("tmp/gen.go", "package main\n");  // excluded
    ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 2)) << b->Err();
    WaitWatched(*b, ".");
    EXPECT_EQ(Log(*b), "TS modified file: ./main.go\n");
    EXPECT_EQ(Count(b->Out(), kRebuildingText), 3) << "the first, the save's and the probe's";
  }
}

// A save made after the first cycle, before its directory's watch is in
// place, is not lost: many directories come before it in the walk, so on
// most rounds the save lands in that gap, and a first cycle this short ends
// in the clock tick it began in. One made as the watch goes in may be
// counted twice, never not at all.
TEST_F(RunTest, SaveRightAfterTheFirstProgramStartedGetsItsCycle) {
  for (int i = 0; i < 1000; ++i) {
    Mkdir("d" + std::to_string(1000 + i));
  }
  Mkdir("zz");
  Configure();
  const std::string line = "modified file: " + P("zz/main.go") + "\n";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto b = Start();
    ASSERT_TRUE(WaitFor([&] { return Count(b->Out(), kRunningNoticeText) > 0; }, 20s, 1ms))
        << b->Err();
    Append(P("zz/main.go"));
    ASSERT_TRUE(b->WaitErr(line)) << b->Err();
    WaitIdle(*b);
    const int seen = Count(b->Err(), line);
    EXPECT_TRUE(seen == 1 || seen == 2) << b->Err();
  }
}

// A build ended early leaves its work directory (go build's "go-build…") in
// GOTMPDIR. The tool points GOTMPDIR at a directory of its own, empties it
// once no build runs and removes it at the end; a GOTMPDIR of the user's own
// is left alone.
TEST_F(RunTest, EndedBuildsLeaveNoWorkDirectoryBehind) {
  TempDir tmp;
  ctl_.Write("build.sh",
             "#!/bin/sh\necho \"$GOTMPDIR\" > " + Ctl("gotmpdir") +
                 "\nmkdir \"$GOTMPDIR/go-build$$\" || exit 1\n: > " + Ctl("builds") +
                 "/$$\nsleep 1\nrmdir \"$GOTMPDIR/go-build$$\"\n",
             0755);
  ASSERT_EQ(mkdir(Ctl("builds").c_str(), 0755), 0);
  const auto builds = [&] {
    return std::distance(std::filesystem::directory_iterator(Ctl("builds")),
                         std::filesystem::directory_iterator());
  };
  project_.Write(".frelvo.toml", "buildcmd = \"" + Ctl("build.sh") + "\"\nprojectdir = \"" +
                                     project_.path() +
                                     "\"\nruncmd = \"/bin/sleep 1000\"\ncoalesce = true\n");
  auto b =
      std::make_unique<Background>(std::vector<std::string>{"run"}, project_.path(),
                                   std::vector<std::string>{"TMPDIR=" + tmp.path(), "GOTMPDIR"});
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText)) << b->Err();
  std::string own = ReadFile(Ctl("gotmpdir"));
  ASSERT_TRUE(own.ends_with("\n")) << own;
  own.pop_back();
  ASSERT_TRUE(own.starts_with(tmp.path() + "/frelvo-")) << own;
  struct stat st;
  ASSERT_EQ(lstat(own.c_str(), &st), 0) << own;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The second build is superseded in its sleep, before it removes its directory.
  project_.Write("main.go", "package main\n");
  ASSERT_TRUE(WaitFor([&] { return builds() == 2; }, 20s)) << b->Err();
  project_.Write("other.go", "package main\n");
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText, 2)) << b->Err();
  ASSERT_NE(b->Err().find("build superseded by newer changes"), std::string::npos) << b->Err();
  EXPECT_EQ(builds(), 3);
  EXPECT_TRUE(std::filesystem::is_empty(own)) << "a work directory was left in " << own;

  ASSERT_EQ(kill(b->pid(), SIGTERM), 0);
  b->Wait();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << own << " was not removed";

  // A GOTMPDIR of the user's own reaches the build as it is, and none is made.
  TempDir users;
  b = std::make_unique<Background>(
      std::vector<std::string>{"run"}, project_.path(),
      std::vector<std::string>{"TMPDIR=" + tmp.path(), "GOTMPDIR=" + users.path()});
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText)) << b->Err();
  EXPECT_EQ(ReadFile(Ctl("gotmpdir")), users.path() + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// A build that prints 50 MB: its log line keeps the first and the last MiB
// and says how much it left out, and the program is not touched.
TEST_F(RunTest, HugeBuildOutputIsCutInTheMiddle) {
  ctl_.Write("build.sh",
             "#!/bin/sh\n[ -e " + Ctl("built") + " ] || { : > " + Ctl("built") +
                 "; exit 0; }\necho first\nhead -c 50000000 /dev/zero | tr '\\0' y\n"
                 "echo; echo last\nexit 1\n",
             0755);
  project_.Write(".frelvo.toml", "buildcmd = \"" + Ctl("build.sh") + "\"\nprojectdir = \"" +
                                     project_.path() + "\"\nruncmd = \"/bin/sleep 1000\"\n");
  auto b = Start();
  ASSERT_TRUE(b->WaitOut(kRunningNoticeText)) << b->Err();
  // The top's watch may not be in place yet on a slow machine: write until
  // one write is seen, waiting long enough that a second one rarely follows.
  ASSERT_TRUE(WaitFor(
      [&] {
        Append(P("main.go"));
        return b->WaitErr("modified file: ./main.go\n", 1, 2s);
      },
      30s))
      << b->Err();
  ASSERT_TRUE(b->WaitErr("last\n", 1, 60s)) << b->Err().size();
  const std::string err = b->Err();
  const size_t at =
      err.find("BuildCode failed: CombinedOutput failed: exit status 1; output: first\ny");
  ASSERT_NE(at, std::string::npos) << err.substr(0, 300);
  // A write seen both before and by the top's watch may start a second
  // cycle: the first build's report is the one looked at.
  const std::string tail = "yyyy\nlast\n\n";
  const size_t end = err.find(tail, at);
  ASSERT_NE(end, std::string::npos) << err.substr(err.size() - 100);
  const std::string report = err.substr(at, end + tail.size() - at);
  EXPECT_LT(report.size(), 2u * 1024 * 1024 + 1000);
  // 50,000,012 bytes printed: "first\n", the y's, "\nlast\n".
  EXPECT_NE(report.find("y\n[frelvo: 47902860 bytes of output left out]\ny"), std::string::npos);
  EXPECT_EQ(Count(b->Out(), "GracefulStop"), 0);
}

// Links made while running are not followed either: a link to a watched
// directory, to its parent or to / is no directory to watch, and removing it
// leaves the real directory's watch alone.
TEST_F(RunTest, LinksMadeWhileRunningAreNotWatched) {
  Mkdir("src");
  Mkdir("src/real");
  Configure();
  auto b = Start();
  WaitWatched(*b, "src/real");
  ASSERT_EQ(symlink("real", P("src/alias").c_str()), 0);
  ASSERT_EQ(symlink(".", P("src/self").c_str()), 0);
  ASSERT_EQ(symlink("/", P("src/root").c_str()), 0);
  Sync(*b);
  ASSERT_EQ(unlink(P("src/alias").c_str()), 0);
  ASSERT_EQ(unlink(P("src/self").c_str()), 0);
  Sync(*b);
  Append(P("src/real/r.go"));
  Append(P("src/s.go"));
  Append("/dev/shm/frelvo-links-test");  // below the link to /
  unlink("/dev/shm/frelvo-links-test");
  Sync(*b);
  EXPECT_EQ(Log(*b), "TS modified file: " + P("src/real/r.go") +
                         "\nTS modified file: " + P("src/s.go") + "\n");
}

TEST_F(RunTest, MissingProjectDirIsFatalAfterTheFirstCycle) {
  Configure("", "/bin/sleep 1000", P("gone"));
  Background b({"run"}, project_.path());
  ASSERT_EQ(b.Wait(), 1) << b.Err();
  EXPECT_EQ(MaskTimes(b.Err()), "TS tree dirs failed: read dir failed: open " + P("gone") +
                                    ": no such file or directory\n");
  EXPECT_EQ(Count(b.Out(), kRunningNoticeText), 1);
}

// The per-user watch limit belongs to the user namespace, so a namespace of
// its own lowers it for the tool alone and leaves the machine's as it is.
TEST_F(RunTest, WatchLimitDuringRegistrationIsFatal) {
  if (system("unshare -U -r true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no user namespaces here: cannot lower the watch limit for the tool alone";
  }
  Mkdir("a");
  Mkdir("b");
  Mkdir("c");
  Configure();
  const std::string real = FrelvoBin();
  struct Case {
    int limit;
    std::string line;
  } cases[] = {
      // The working directory comes first, as one of the empty entries.
      {0,
       "TS add watch dir: . failed: no space left on device\nthe per-user limit of inotify watches is reached: raise it with sysctl fs.inotify.max_user_watches=524288 (kept in /etc/sysctl.d/), or watch fewer directories with excludeDir, or scan instead of watching with poll\n"},
      {2,
       "TS add watch dir: " + P("b") +
           " failed: no space left on device\nthe per-user limit of inotify watches is reached: raise it with sysctl fs.inotify.max_user_watches=524288 (kept in /etc/sysctl.d/), or watch fewer directories with excludeDir, or scan instead of watching with poll\n"},
  };
  for (const auto& c : cases) {
    ctl_.Write("limited",
               "#!/bin/sh\nexec unshare -U -r /bin/sh -c 'echo " + std::to_string(c.limit) +
                   " > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"' " + real +
                   " \"$@\"\n",
               0755);
    setenv("FRELVO_BIN", Ctl("limited").c_str(), 1);
    Background b({"run"}, project_.path());
    setenv("FRELVO_BIN", real.c_str(), 1);
    ASSERT_EQ(b.Wait(), 1) << b.Err();
    EXPECT_EQ(MaskTimes(b.Err()), c.line) << "limit " << c.limit;
  }
}

}  // namespace
}  // namespace frelvo::e2e
