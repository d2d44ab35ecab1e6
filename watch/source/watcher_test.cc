#include "watch/source/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "tests/support/files.h"
#include "tests/support/scoped.h"

namespace frelvo::watch {
namespace {

using Kind = Item::Kind;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [w, err] = Watcher::New();
    ASSERT_FALSE(err) << err.text();
    w_ = std::move(w);
  }
  std::string P(const std::string& rel) const { return dir_ / rel; }
  void Mkdir(const std::string& rel) const { ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0) << rel; }
  void Write(const std::string& rel, const std::string& data = "x") const {
    std::ofstream(P(rel), std::ios::app) << data;
  }
  // The next item, taken on another thread as the event loop would, or a
  // failure after the timeout (the watcher is then closed, which is what
  // lets the waiting Next return).
  Item Next(std::chrono::seconds timeout = std::chrono::seconds(5)) {
    auto f = std::async(std::launch::async, [this] { return w_->Next(); });
    if (f.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "nothing received";
      w_->Close();
    }
    return f.get();
  }
  void ExpectEvent(const std::string& name, uint32_t op) {
    Item item = Next();
    ASSERT_EQ(item.kind, Kind::kEvent) << "want " << name << ", got error " << item.err.text();
    EXPECT_EQ(item.event.name, name);
    EXPECT_EQ(item.event.op, op) << name;
  }

  testing::TempDir dir_;
  std::string root_ = dir_.path();
  std::unique_ptr<Watcher> w_;
};

TEST_F(WatcherTest, DescriptorsAreCloseOnExec) {
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target == "anon_inode:inotify" || target == "anon_inode:[eventfd]") {
      int fd = atoi(e.path().filename().c_str());
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
      ++found;
    }
  }
  EXPECT_GE(found, 2);
}

TEST_F(WatcherTest, EventsNamedByRegisteredPathInKernelOrder) {
  Mkdir("sub");
  ASSERT_FALSE(w_->Add(root_ + "//sub/"));  // registered as cleaned
  Write("sub/f.go");
  ExpectEvent(P("sub/f.go"), kCreate);
  ExpectEvent(P("sub/f.go"), kWrite);
  ASSERT_EQ(chmod(P("sub/f.go").c_str(), 0600), 0);
  ExpectEvent(P("sub/f.go"), kChmod);
  ASSERT_EQ(rename(P("sub/f.go").c_str(), P("sub/g.go").c_str()), 0);
  ExpectEvent(P("sub/f.go"), kRename);
  ExpectEvent(P("sub/g.go"), kCreate);
  ASSERT_EQ(unlink(P("sub/g.go").c_str()), 0);
  ExpectEvent(P("sub/g.go"), kRemove);
  ASSERT_EQ(chmod(P("sub").c_str(), 0700), 0);
  ExpectEvent(P("sub"), kChmod);  // the directory itself: no entry name
}

// A fence comes after every change made before it was asked for. Asked
// from another thread, it wakes a waiting Next; asked from the thread that
// takes the changes (a cycle the loop runs), it stands right there, so the
// changes made after it, while that cycle goes on, come after it.
TEST_F(WatcherTest, FenceComesAfterTheChangesMadeBeforeIt) {
  ASSERT_FALSE(w_->Add(root_));
  Write("a.go");
  ExpectEvent(P("a.go"), kCreate);
  auto waiting = std::async(std::launch::async, [this] { return w_->Next(); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  EXPECT_EQ(waiting.get().event.op, kWrite);
  waiting = std::async(std::launch::async, [this] { return w_->Next(); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(w_->Fence());
  EXPECT_EQ(waiting.get().kind, Kind::kFence);

  auto names = std::async(std::launch::async, [this] {
    std::string out;
    auto take = [&] {
      Item item = w_->Next();
      out += item.kind == Kind::kFence ? std::string("fence ")
                                       : item.event.name.substr(root_.size() + 1) + " ";
    };
    Write("b.go");
    take();  // b.go created: the thread is the one that takes the changes now
    Write("c.go", "");
    EXPECT_TRUE(w_->Fence());
    Write("d.go", "");
    for (int i = 0; i < 4; ++i) {
      take();
    }
    return out;
  });
  ASSERT_EQ(names.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(names.get(), "b.go b.go c.go fence d.go ");
}

// Held counts the records the kernel queued by the call, read without a
// wait; Taken those Next has taken.
TEST_F(WatcherTest, HeldCountsWhatTheKernelQueuedByThen) {
  ASSERT_FALSE(w_->Add(root_));
  auto counts = std::async(std::launch::async, [this] {
    Write("a.go");  // created and written: two records each
    Write("b.go");
    (void)w_->Next();
    std::string out = std::to_string(w_->Taken()) + " " + std::to_string(w_->Held());
    Write("c.go");
    out += ", " + std::to_string(w_->Held());
    for (int i = 0; i < 5; ++i) {
      (void)w_->Next();
    }
    return out + ", " + std::to_string(w_->Taken()) + " " + std::to_string(w_->Held());
  });
  ASSERT_EQ(counts.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(counts.get(), "1 4, 6, 6 6");
}

TEST_F(WatcherTest, EmptyPathWatchesTheWorkingDirectoryAsDot) {
  // Names of "." are relative: Next looks them up from the working directory.
  testing::ScopedCwd cwd(root_);
  ASSERT_FALSE(w_->Add(""));
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(w_->Add(""));  // repeats only add to the mask of the same watch
  }
  Write("main.go");
  ExpectEvent("./main.go", kCreate);
  ExpectEvent("./main.go", kWrite);
  EXPECT_FALSE(w_->Remove("./"));
  EXPECT_EQ(w_->Remove("").text(), "can't remove non-existent inotify watch for: .");
}

TEST_F(WatcherTest, AddAndRemoveErrors) {
  EXPECT_EQ(w_->Add(P("missing")).text(), "no such file or directory");
  EXPECT_EQ(w_->Add(P(std::string("a\0b", 3))).text(), "invalid argument");
  EXPECT_EQ(w_->Remove("a//b/../c/").text(), "can't remove non-existent inotify watch for: a/c");
  Mkdir("d");
  ASSERT_FALSE(w_->Add(P("d")));
  EXPECT_FALSE(w_->Remove(P("d")));
  EXPECT_EQ(w_->Remove(P("d")).text(), "can't remove non-existent inotify watch for: " + P("d"));
  // The removed watch reports nothing more; a later change elsewhere comes first.
  Mkdir("e");
  ASSERT_FALSE(w_->Add(P("e")));
  Write("d/x");
  Write("e/y");
  ExpectEvent(P("e/y"), kCreate);
}

TEST_F(WatcherTest, DeletedDirectoryIsForgottenAndIgnoredRecordDropped) {
  Mkdir("gone");
  Mkdir("other");
  ASSERT_FALSE(w_->Add(P("gone")));
  ASSERT_FALSE(w_->Add(P("other")));
  ASSERT_EQ(rmdir(P("gone").c_str()), 0);
  ExpectEvent(P("gone"), kRemove);
  // The tables were cleaned before the event was handed over.
  EXPECT_EQ(w_->Remove(P("gone")).text(),
            "can't remove non-existent inotify watch for: " + P("gone"));
  // The kernel's IN_IGNORED for the dropped watch never comes through.
  Write("other/z");
  ExpectEvent(P("other/z"), kCreate);
}

TEST_F(WatcherTest, ChangesToNamesGoneByThenAreDroppedButRemovalsKept) {
  Mkdir("d");
  ASSERT_FALSE(w_->Add(P("d")));
  Write("d/first");
  // Nothing is read before Next is called: what follows is examined only
  // after the file below is gone.
  Write("d/tmp", "data");
  ASSERT_EQ(unlink(P("d/tmp").c_str()), 0);
  ExpectEvent(P("d/first"), kCreate);
  ExpectEvent(P("d/first"), kWrite);
  ExpectEvent(P("d/tmp"), kRemove);  // its create and write were dropped
}

TEST_F(WatcherTest, AddAndRemoveRunWhileChangesWaitUnread) {
  Mkdir("d");
  Mkdir("gone");
  ASSERT_FALSE(w_->Add(P("d")));
  ASSERT_FALSE(w_->Add(P("gone")));
  Write("d/a");
  ASSERT_EQ(rmdir(P("gone").c_str()), 0);
  auto f = std::async(std::launch::async, [this] {
    // The kernel has dropped the watch, but Next has not yet read
    // IN_DELETE_SELF: the entries go anyway and the kernel's refusal comes back.
    auto removeErr = w_->Remove(P("gone"));
    auto again = w_->Remove(P("gone"));
    auto addErr = w_->Add(P("d"));
    return removeErr.text() + "|" + again.text() + "|" + addErr.text();
  });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "Add/Remove blocked while changes wait";
  EXPECT_EQ(f.get(),
            "invalid argument|can't remove non-existent inotify watch for: " + P("gone") + "|");
  ExpectEvent(P("d/a"), kCreate);
}

TEST_F(WatcherTest, KnownPathBackWithNewDescriptorKeepsItsName) {
  Mkdir("p");
  ASSERT_FALSE(w_->Add(P("p")));
  // Moved away (the entry stays) and a new directory made in its place.
  ASSERT_EQ(rename(P("p").c_str(), P("moved").c_str()), 0);
  ExpectEvent(P("p"), kRename);
  Mkdir("p");
  ASSERT_FALSE(w_->Add(P("p")));
  Write("p/main.go");
  ExpectEvent(P("p/main.go"), kCreate);
}

TEST_F(WatcherTest, SecondNameForAWatchedDirectoryWins) {
  Mkdir("real");
  ASSERT_EQ(symlink(P("real").c_str(), P("alias").c_str()), 0);
  ASSERT_FALSE(w_->Add(P("real")));
  ASSERT_FALSE(w_->Add(P("alias")));
  Write("real/a");
  ExpectEvent(P("alias/a"), kCreate);
  ExpectEvent(P("alias/a"), kWrite);
}

// While Next is not called, changes stay in the kernel's queue, which
// overflows at its limit; the watcher then reports that and goes on.
TEST_F(WatcherTest, UntakenChangesWaitInTheKernelQueueUntilItOverflows) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limitFile >> limit;
  if (limit <= 0 || limit > 100000) {
    GTEST_SKIP() << "max_queued_events is " << limit << ": too large to fill in a test";
  }
  Mkdir("d");
  ASSERT_FALSE(w_->Add(P("d")));
  int a = open(P("d/a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int b = open(P("d/b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Alternating files: the kernel merges only identical back-to-back events.
  for (long i = 0; i < limit + 2000; ++i) {
    ASSERT_EQ(write(i % 2 ? b : a, "x", 1), 1);
  }
  close(a);
  close(b);
  long events = 0;
  for (;;) {
    Item item = Next();
    if (item.kind != Kind::kEvent) {
      ASSERT_EQ(item.kind, Kind::kOverflow);
      EXPECT_EQ(item.err.text(), "inotify queue overflow");
      break;
    }
    ++events;
    // Beyond the kernel's limit only what one read took before the writes.
    ASSERT_LE(events, limit + 1000) << "no overflow: changes did not wait in the kernel";
  }
  Write("d/after");
  Item item = Next();
  ASSERT_EQ(item.kind, Kind::kEvent);
  EXPECT_EQ(item.event.name, P("d/after"));
}

TEST_F(WatcherTest, CloseEndsAWaitingNextAndEveryLaterOne) {
  auto waiting = std::async(std::launch::async, [this] { return w_->Next().kind; });
  w_->Close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Kind::kClosed);
  ASSERT_FALSE(w_->Add(root_));
  Write("x");  // a change pending
  EXPECT_EQ(w_->Next().kind, Kind::kClosed);
}

}  // namespace
}  // namespace frelvo::watch
