// The polling watcher: what a scan counts as a change, how new and removed
// directories come and go, and Next's timing and Close.
#include "watch/source/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"
#include "watch/registration.h"

namespace frelvo::watch {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    out += e.op == kWrite    ? "write "
           : e.op == kCreate ? "create "
           : e.op == kRemove ? "remove "
                             : "?";
    out += e.name + (e.watchedDir ? " (watched dir)" : "") + "\n";
  }
  return out;
}

std::vector<Event> scan(Poller& p) {
  std::vector<Event> events;
  p.Scan(events);
  return events;
}

timespec mtimeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Sets the modification time, leaving the access time.
void setMtime(const std::string& path, timespec t) {
  timespec times[2] = {{0, UTIME_OMIT}, t};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One write through an open descriptor, at offset 0.
void overwrite(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  close(fd);
}

// The project as the tool watches it from its working directory: "." and the
// directories below it, vendor excluded.
std::unique_ptr<Poller> watchProject() {
  auto [p, err] = Poller::New(1h);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(Register(*p, std::vector<std::string>(100), ".", {"vendor"}), "");
  return std::move(p);
}

// Each kind of change made between two scans, and what the second reports.
TEST(PollerTest, ChangesBetweenTwoScans) {
  struct Case {
    std::string what;
    std::function<void(const TempDir&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"size, the time put back",
       [](const TempDir& d) {
         timespec t = mtimeOf(d / "a.go");
         ASSERT_EQ(truncate((d / "a.go").c_str(), 3), 0);
         setMtime(d / "a.go", t);
       },
       "write ./a.go\n"},
      {"modification time alone",
       [](const TempDir& d) {
         timespec t = mtimeOf(d / "a.go");
         t.tv_sec -= 10;
         setMtime(d / "a.go", t);
       },
       "write ./a.go\n"},
      {"same size within the same second: nanoseconds count",
       [](const TempDir& d) {
         timespec t = mtimeOf(d / "a.go");
         overwrite(d / "a.go", "other");
         t.tv_nsec = (t.tv_nsec + 1) % 1'000'000'000;
         setMtime(d / "a.go", t);
       },
       "write ./a.go\n"},
      {"inode: replaced by a rename, same size and time",
       [](const TempDir& d) {
         timespec t = mtimeOf(d / "a.go");
         d.Write("a.go.tmp", "12345");
         setMtime(d / "a.go.tmp", t);
         ASSERT_EQ(rename((d / "a.go.tmp").c_str(), (d / "a.go").c_str()), 0);
       },
       "write ./a.go\n"},
      {"in a subdirectory", [](const TempDir& d) { overwrite(d / "pkg/b.go", "x"); },
       "write pkg/b.go\n"},
      {"new file with content", [](const TempDir& d) { d.Write("new.go", "package main\n"); },
       "write ./new.go\n"},
      {"new empty file", [](const TempDir& d) { d.Write("empty.go", ""); }, ""},
      {"removed file", [](const TempDir& d) { ASSERT_EQ(unlink((d / "a.go").c_str()), 0); }, ""},
      {"renamed file: new under its new name",
       [](const TempDir& d) { ASSERT_EQ(rename((d / "a.go").c_str(), (d / "c.go").c_str()), 0); },
       "write ./c.go\n"},
      {"new directory", [](const TempDir& d) { ASSERT_EQ(mkdir((d / "new").c_str(), 0755), 0); },
       "create ./new\n"},
      {"removed directory",
       [](const TempDir& d) {
         ASSERT_EQ(unlink((d / "pkg/b.go").c_str()), 0);
         ASSERT_EQ(rmdir((d / "pkg").c_str()), 0);
       },
       "remove pkg (watched dir)\n"},
      {"excluded directory",
       [](const TempDir& d) {
         overwrite(d / "vendor/v.go", "x");
         d.Write("vendor/w.go", "package v\n");
         ASSERT_EQ(mkdir((d / "vendor/sub").c_str(), 0755), 0);
       },
       ""},
      // Status needs no read permission: a file no one may read is still seen.
      {"a file no one may read",
       [](const TempDir& d) {
         d.Write("secret.go", "12345", 0000);
         int fd = open((d / "secret.go").c_str(), O_WRONLY | O_CLOEXEC);
         if (fd >= 0) {  // as root; otherwise the mode change below is the change
           ASSERT_EQ(write(fd, "x", 1), 1);
           close(fd);
         }
         ASSERT_EQ(chmod((d / "secret.go").c_str(), 0400), 0);
       },
       "write ./secret.go\n"},
      {"access time alone",
       [](const TempDir& d) {
         // The change time moves with any utimensat, so read the file instead.
         EXPECT_EQ(testing::ReadFile(d / "a.go"), "12345");
       },
       ""},
      {"several at once, by watch then by name",
       [](const TempDir& d) {
         d.Write("z.go", "z");
         overwrite(d / "pkg/b.go", "x");
         overwrite(d / "a.go", "x");
         ASSERT_EQ(mkdir((d / "m").c_str(), 0755), 0);
       },
       "write ./a.go\ncreate ./m\nwrite ./z.go\nwrite pkg/b.go\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("a.go", "12345");
    dir.Write("pkg/b.go", "package pkg\n");
    dir.Write("vendor/v.go", "package v\n");
    dir.Write("secret.go", "12345", 0000);
    testing::ScopedCwd cwd(dir.path());
    auto p = watchProject();
    EXPECT_EQ(describe(scan(*p)), "") << c.what << ": before any change";
    c.change(dir);
    EXPECT_EQ(describe(scan(*p)), c.want) << c.what;
    EXPECT_EQ(describe(scan(*p)), "") << c.what << ": a change counts once";
  }
}

// While removals are asked for, each file that is gone is named: removed,
// renamed away or within the tree, or gone with its directory.
TEST(PollerTest, RemovalsNameEachFileThatIsGone) {
  struct Case {
    std::string what;
    std::function<void(const TempDir& d, const TempDir& away)> change;
    std::string want;
  };
  const Case cases[] = {
      {"removed file",
       [](const TempDir& d, const TempDir&) { ASSERT_EQ(unlink((d / "a.go").c_str()), 0); },
       "remove ./a.go\n"},
      {"renamed out of the tree",
       [](const TempDir& d, const TempDir& away) {
         ASSERT_EQ(rename((d / "pkg/b.go").c_str(), (away / "b.go").c_str()), 0);
       },
       "remove pkg/b.go\n"},
      {"renamed within the tree: a write of the new name",
       [](const TempDir& d, const TempDir&) {
         ASSERT_EQ(rename((d / "a.go").c_str(), (d / "pkg/a.go").c_str()), 0);
       },
       "remove ./a.go\nwrite pkg/a.go\n"},
      {"renamed over another file",
       [](const TempDir& d, const TempDir&) {
         ASSERT_EQ(rename((d / "pkg/c.go").c_str(), (d / "pkg/b.go").c_str()), 0);
       },
       "write pkg/b.go\nremove pkg/c.go\n"},
      {"removed and written anew: a write",
       [](const TempDir& d, const TempDir&) {
         ASSERT_EQ(unlink((d / "a.go").c_str()), 0);
         d.Write("a.go", "other");
       },
       "write ./a.go\n"},
      {"removed directory: its files, then the directory",
       [](const TempDir& d, const TempDir&) {
         ASSERT_EQ(std::system(("rm -rf " + (d / "pkg")).c_str()), 0);
       },
       "remove pkg/b.go\nremove pkg/c.go\nremove pkg (watched dir)\nremove pkg/deep/d.go\n"
       "remove pkg/deep (watched dir)\n"},
      {"a directory that is not watched",
       [](const TempDir& d, const TempDir&) {
         ASSERT_EQ(std::system(("rm -rf " + (d / "vendor")).c_str()), 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    TempDir dir, away;
    dir.Write("a.go", "12345");
    dir.Write("pkg/b.go", "package pkg\n");
    dir.Write("pkg/c.go", "package pkg // c\n");
    dir.Write("pkg/deep/d.go", "package deep\n");
    dir.Write("vendor/v.go", "package v\n");
    testing::ScopedCwd cwd(dir.path());
    auto [p, err] = Poller::New(1h);
    ASSERT_FALSE(err);
    p->ReportRemovals(true);
    ASSERT_EQ(Register(*p, std::vector<std::string>(100), ".", {"vendor"}), "");
    c.change(dir, away);
    EXPECT_EQ(describe(scan(*p)), c.want) << c.what;
    EXPECT_EQ(describe(scan(*p)), "") << c.what << ": a removal counts once";
  }
}

// Names are kept only while asked for: asked later, a file's removal counts
// once a scan has listed it; no longer asked, a removal is no change.
TEST(PollerTest, RemovalsCountOnlyWhileAsked) {
  TempDir dir;
  for (const char* name : {"a.go", "b.go", "c.go", "d.go"}) {
    dir.Write(name, "package main\n");
  }
  testing::ScopedCwd cwd(dir.path());
  auto p = watchProject();
  p->ReportRemovals(true);
  ASSERT_EQ(unlink("a.go"), 0);
  EXPECT_EQ(describe(scan(*p)), "") << "gone before a scan named it";
  ASSERT_EQ(unlink("b.go"), 0);
  EXPECT_EQ(describe(scan(*p)), "remove ./b.go\n");
  p->ReportRemovals(false);
  ASSERT_EQ(unlink("c.go"), 0);
  EXPECT_EQ(describe(scan(*p)), "");
  p->ReportRemovals(true);
  EXPECT_EQ(describe(scan(*p)), "");
  ASSERT_EQ(unlink("d.go"), 0);
  EXPECT_EQ(describe(scan(*p)), "remove ./d.go\n");
}

// What the last scan found is held until Next has handed it all out.
TEST(PollerTest, HeldCountsTheLastScansChanges) {
  TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  auto [p, err] = Poller::New(0s);
  ASSERT_FALSE(err);
  ASSERT_EQ(Register(*p, std::vector<std::string>(100), ".", {}), "");
  EXPECT_EQ(p->Held(), 0u);
  for (const char* name : {"a.go", "b.go", "c.go"}) {
    dir.Write(name, "package main\n");
  }
  ASSERT_EQ(p->Next().kind, Item::Kind::kEvent);
  EXPECT_EQ(p->Taken(), 1u);
  EXPECT_EQ(p->Held(), 3u);
  (void)p->Next();
  (void)p->Next();
  EXPECT_EQ(p->Taken(), 3u);
  EXPECT_EQ(p->Held(), 3u);
}

TEST(PollerTest, FileStateCountsContentFieldsOnly) {
  struct stat base {};
  base.st_size = 100;
  base.st_mtim = {1700000000, 500};
  base.st_ctim = {1700000000, 600};
  base.st_atim = {1700000000, 700};
  base.st_ino = 42;
  base.st_nlink = 1;
  base.st_mode = S_IFREG | 0644;
  struct Case {
    std::string what;
    std::function<void(struct stat&)> change;
    bool differs;
  };
  const Case cases[] = {
      {"size", [](struct stat& s) { s.st_size = 101; }, true},
      {"mtime seconds", [](struct stat& s) { s.st_mtim.tv_sec++; }, true},
      {"mtime nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec++; }, true},
      {"ctime seconds", [](struct stat& s) { s.st_ctim.tv_sec++; }, true},
      {"ctime nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec++; }, true},
      {"inode", [](struct stat& s) { s.st_ino++; }, true},
      {"mtime and ctime swapped", [](struct stat& s) { std::swap(s.st_mtim, s.st_ctim); }, true},
      {"atime", [](struct stat& s) { s.st_atim.tv_sec++; }, false},
      {"links", [](struct stat& s) { s.st_nlink++; }, false},
      {"owner", [](struct stat& s) { s.st_uid++; }, false},
  };
  const uint64_t before = FileState(base);
  EXPECT_NE(before, 0u);
  for (const Case& c : cases) {
    struct stat st = base;
    c.change(st);
    EXPECT_EQ(FileState(st) != before, c.differs) << c.what;
  }
}

// A directory the scan reported as created is scanned from nothing once the
// loop adds it: what was made in it meanwhile counts as new.
TEST(PollerTest, NewDirectoryIsScannedFromTheNextScanOn) {
  TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  auto p = watchProject();
  ASSERT_EQ(mkdir("new", 0755), 0);
  dir.Write("new/early.go", "package new\n");
  dir.Write("new/inner/deep.go", "package inner\n");
  ASSERT_EQ(describe(scan(*p)), "create ./new\n");
  ASSERT_FALSE(p->Add("./new"));  // as the loop does
  dir.Write("new/late.go", "package new\n");
  EXPECT_EQ(describe(scan(*p)), "write new/early.go\ncreate new/inner\nwrite new/late.go\n");
  // Removed with what is in it: the watched one is reported, the loop unwatches it.
  ASSERT_EQ(std::system(("rm -rf " + (dir / "new")).c_str()), 0);
  EXPECT_EQ(describe(scan(*p)), "remove new (watched dir)\n");
  EXPECT_EQ(describe(scan(*p)), "") << "a removal is reported once";
  ASSERT_FALSE(p->Remove("new"));
  EXPECT_EQ(p->Remove("new").text(), "can't remove non-existent poll watch for: new");
  // A directory added at start-up is a baseline: what it holds is no change.
  dir.Write("later/x.go", "package later\n");
  EXPECT_EQ(describe(scan(*p)), "create ./later\n");
  ASSERT_FALSE(p->Add("later/."));
  EXPECT_EQ(describe(scan(*p)), "write later/x.go\n");
  TempDir other;
  other.Write("o.go", "package o\n");
  ASSERT_FALSE(p->Add(other.path()));
  EXPECT_EQ(describe(scan(*p)), "");
}

// A loop that also watches what lies below a new directory adds those at
// once: they are scanned from nothing too, and no create is reported for them.
TEST(PollerTest, DirectoriesBelowANewOneAreNewToo) {
  TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  auto p = watchProject();
  dir.Write("new/early.go", "package new\n");
  dir.Write("new/inner/deep.go", "package inner\n");
  dir.Write("newer/x.go", "package newer\n");
  ASSERT_EQ(describe(scan(*p)), "create ./new\ncreate ./newer\n");
  ASSERT_FALSE(p->Add("./new"));
  ASSERT_FALSE(p->Add("new/inner"));
  EXPECT_EQ(describe(scan(*p)), "write new/early.go\nwrite new/inner/deep.go\n");
}

TEST(PollerTest, AddFailsAsAWatchWouldAndAnotherNameRenamesTheWatch) {
  TempDir dir;
  dir.Write("f", "x");
  auto [p, err] = Poller::New(1h);
  ASSERT_FALSE(err);
  EXPECT_EQ(p->Add(dir / "missing").text(), "no such file or directory");
  EXPECT_EQ(p->Add(dir / "f").text(), "not a directory");
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  ASSERT_FALSE(p->Add(dir.path()));
  ASSERT_FALSE(p->Add(dir / "link"));  // the same directory: reported under this name now
  overwrite(dir / "f", "y");
  EXPECT_EQ(describe(scan(*p)), "write " + dir.path() + "/link/f\n");
}

// A directory that may be listed but not searched: every status query in it
// fails, which is no change, and the last state stands until they work again;
// one that cannot be opened is not gone. Root reads any status, so the scans
// run as nobody in a child.
TEST(PollerTest, StatusThatCannotBeReadIsNoChange) {
  TempDir dir;
  dir.Write("locked/a.go", "12345");
  const std::string locked = dir / "locked";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(locked.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((locked + "/a.go").c_str(), 65534, 65534), 0);
  }
  auto child = testing::InChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    auto [p, err] = Poller::New(1h);
    if (err || p->Add(locked)) {
      _exit(4);
    }
    std::string out;
    auto step = [&](mode_t mode) {
      if (chmod(locked.c_str(), mode) != 0) {
        _exit(5);
      }
      out += describe(scan(*p)) + "|";
    };
    overwrite(locked + "/a.go", "x");
    step(0644);  // listed, not searched
    step(0755);
    overwrite(locked + "/a.go", "y");
    step(0);  // not even listed
    step(0755);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "|write " + locked + "/a.go\n||write " + locked + "/a.go\n|");
}

// A fence makes a scan at once, without waiting for the interval: the
// changes it finds come before the fence.
TEST(PollerTest, FenceScansAtOnceAndComesAfterWhatThatScanFinds) {
  TempDir dir;
  dir.Write("a.go", "12345");
  auto [p, err] = Poller::New(1h);
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->Add(dir.path()));
  overwrite(dir / "a.go", "x");
  ASSERT_TRUE(p->Fence());
  Item first = p->Next();
  ASSERT_EQ(first.kind, Item::Kind::kEvent);
  EXPECT_EQ(first.event.name, dir.path() + "/a.go");
  EXPECT_EQ(p->Next().kind, Item::Kind::kFence);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    p->Close();
  });
  EXPECT_EQ(p->Next().kind, Item::Kind::kClosed);
  closer.join();
}

// Next scans once the interval has passed, hands the changes out one at a
// time, and Close ends a wait.
TEST(PollerTest, NextWaitsForTheIntervalAndCloseEndsIt) {
  TempDir dir;
  dir.Write("a.go", "12345");
  auto [p, err] = Poller::New(50ms);
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->Add(dir.path()));
  overwrite(dir / "a.go", "x");
  dir.Write("b.go", "b");
  const auto start = std::chrono::steady_clock::now();
  Item first = p->Next();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  ASSERT_EQ(first.kind, Item::Kind::kEvent);
  EXPECT_EQ(first.event.name, dir.path() + "/a.go");
  Item second = p->Next();
  EXPECT_EQ(second.event.name, dir.path() + "/b.go");
  EXPECT_EQ(second.event.op, kWrite);
  // A change made while the changes were handed out is found by the next scan.
  overwrite(dir / "a.go", "y");
  Item third = p->Next();
  EXPECT_EQ(third.event.name, dir.path() + "/a.go");

  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    p->Close();
  });
  auto [slow, slowErr] = Poller::New(1h);
  ASSERT_FALSE(slowErr);
  std::thread slowCloser([&] {
    std::this_thread::sleep_for(100ms);
    slow->Close();
  });
  EXPECT_EQ(slow->Next().kind, Item::Kind::kClosed);
  slowCloser.join();
  closer.join();
  EXPECT_EQ(p->Next().kind, Item::Kind::kClosed);
}

}  // namespace
}  // namespace frelvo::watch
