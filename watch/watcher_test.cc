#include "watch/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace frelvo::watch {
namespace {

using Kind = Watcher::Item::Kind;

// A record laid out as the kernel writes it, the name NUL-padded to len bytes.
std::string rawRecord(int32_t wd, uint32_t mask, uint32_t cookie, const std::string& name,
                      uint32_t len) {
  std::string out(16 + len, '\0');
  memcpy(out.data(), &wd, 4);
  memcpy(out.data() + 4, &mask, 4);
  memcpy(out.data() + 8, &cookie, 4);
  memcpy(out.data() + 12, &len, 4);
  memcpy(out.data() + 16, name.data(), name.size());
  return out;
}

TEST(ParseRecordsTest, WalksRecordsByHeaderAndLength) {
  struct Want {
    int32_t wd;
    uint32_t mask, cookie;
    std::string name;
  };
  struct Case {
    std::string what, buf;
    std::vector<Want> want;
    bool shortRead;
  } cases[] = {
      {"empty", "", {}, false},
      {"no name", rawRecord(1, IN_ATTRIB, 0, "", 0), {{1, IN_ATTRIB, 0, ""}}, false},
      {"padded name",
       rawRecord(2, IN_MODIFY, 0, "main.go", 16),
       {{2, IN_MODIFY, 0, "main.go"}},
       false},
      {"name filling its length",
       rawRecord(3, IN_CREATE, 0, "abcd", 4),
       {{3, IN_CREATE, 0, "abcd"}},
       false},
      {"in order, cookie kept, odd bytes in names",
       rawRecord(4, IN_MOVED_FROM, 77, "a b\n\xff", 16) + rawRecord(4, IN_MOVED_TO, 77, "c", 16) +
           rawRecord(-1, IN_Q_OVERFLOW, 0, "", 0),
       {{4, IN_MOVED_FROM, 77, "a b\n\xff"}, {4, IN_MOVED_TO, 77, "c"}, {-1, IN_Q_OVERFLOW, 0, ""}},
       false},
      {"truncated header",
       rawRecord(5, IN_MODIFY, 0, "x", 16) + std::string(10, '\0'),
       {{5, IN_MODIFY, 0, "x"}},
       true},
      {"name beyond the buffer", rawRecord(6, IN_MODIFY, 0, "x", 16).substr(0, 20), {}, true},
  };
  for (const auto& c : cases) {
    // Off by one byte: the parser must not depend on the buffer's alignment.
    std::string storage = "?" + c.buf;
    std::vector<Record> got;
    auto err = ParseRecords(std::string_view(storage).substr(1), got);
    EXPECT_EQ(static_cast<bool>(err), c.shortRead) << c.what;
    if (err) {
      EXPECT_EQ(err.text(), "inotify: short read");
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].wd, c.want[i].wd) << c.what << " #" << i;
      EXPECT_EQ(got[i].mask, c.want[i].mask) << c.what << " #" << i;
      EXPECT_EQ(got[i].cookie, c.want[i].cookie) << c.what << " #" << i;
      EXPECT_EQ(got[i].name, c.want[i].name) << c.what << " #" << i;
    }
  }
}

TEST(OpsFromMaskTest, EachBitOnItsOwn) {
  struct Case {
    uint32_t mask, want;
  } cases[] = {
      {IN_CREATE, kCreate},
      {IN_MOVED_TO, kCreate},
      {IN_MODIFY, kWrite},
      {IN_DELETE, kRemove},
      {IN_DELETE_SELF, kRemove},
      {IN_MOVED_FROM, kRename},
      {IN_MOVE_SELF, kRename},
      {IN_ATTRIB, kChmod},
      {IN_CREATE | IN_ISDIR, kCreate},
      {IN_MODIFY | IN_ATTRIB | IN_DELETE, kWrite | kChmod | kRemove},
      {IN_CREATE | IN_MODIFY | IN_MOVED_FROM, kCreate | kWrite | kRename},
      {IN_IGNORED, 0},
      {IN_Q_OVERFLOW, 0},
      {IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_UNMOUNT, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpsFromMask(c.mask), c.want) << std::hex << "mask 0x" << c.mask;
  }
}

TEST(EventNameTest, AppendsTheEntryWithoutCleaning) {
  struct Case {
    std::string registered, entry, want;
  } cases[] = {
      {".", "main.go", "./main.go"},
      {"/home/u/proj/sub", "a.go", "/home/u/proj/sub/a.go"},
      {"sub", "", "sub"},
      {".", "", "."},
      {"", "x", "/x"},  // the descriptor is no longer registered
      {"d", "..", "d/.."},
      {"d", "a b\n\xfe", "d/a b\n\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventName(c.registered, c.entry), c.want) << c.registered << " + " << c.entry;
  }
}

// The table against a plain model of the two tables, over random operations
// on a small tree of paths (shared descriptors, long names that make the
// name store compact itself, paths stored whole and below a parent).
TEST(WatchTableTest, AgreesWithAPlainModel) {
  using Watch = WatchTable::Watch;
  struct Model {
    std::map<std::string, Watch> paths;
    std::map<int32_t, std::string> wds;
    void Put(const std::string& p, Watch w) {
      auto it = paths.find(p);
      if (it != paths.end() && it->second.wd != w.wd) {
        auto d = wds.find(it->second.wd);
        if (d != wds.end() && d->second == p) {
          wds.erase(d);
        }
      }
      paths[p] = w;
      wds[w.wd] = p;
    }
    void Erase(const std::string& p) {
      auto it = paths.find(p);
      if (it != paths.end()) {
        wds.erase(it->second.wd);
        paths.erase(it);
      }
    }
    void Forget(int32_t wd) {
      auto d = wds.find(wd);
      if (d != wds.end()) {
        paths.erase(d->second);
        wds.erase(d);
      }
    }
  };

  std::vector<std::string> universe = {".", "/", "/x", "a/", "//"};
  const std::string longName(700, 'n');
  for (const std::string& root : std::vector<std::string>{"a", "/abs/p", ".", "/tmp/" + longName}) {
    universe.push_back(root);
    for (const std::string& c : std::vector<std::string>{"c", "d", longName, "c d\n\xff"}) {
      universe.push_back(root + "/" + c);
      for (const std::string& g : std::vector<std::string>{"g", "h", longName}) {
        universe.push_back(root + "/" + c + "/" + g);
        universe.push_back(root + "/" + c + "/" + g + "/" + c);
      }
    }
  }
  constexpr int32_t kWds = 24;
  std::mt19937 rng(7);
  WatchTable table;
  Model model;
  for (int step = 0; step < 5000; ++step) {
    const std::string& path = universe[rng() % universe.size()];
    const int32_t wd = static_cast<int32_t>(rng() % kWds);
    std::string op;
    switch (rng() % 4) {
      case 0:
      case 1:
        op = "Put " + path + " " + std::to_string(wd);
        table.Put(path, Watch{wd, wd * 3u});
        model.Put(path, Watch{wd, wd * 3u});
        break;
      case 2:
        op = "Erase " + path;
        table.Erase(path);
        model.Erase(path);
        break;
      default:
        op = "Forget " + std::to_string(wd);
        table.Forget(wd);
        model.Forget(wd);
    }
    ASSERT_EQ(table.Size(), model.paths.size()) << "step " << step << ": " << op;
    for (const auto& p : universe) {
      auto got = table.Find(p);
      auto want = model.paths.find(p);
      ASSERT_EQ(got.has_value(), want != model.paths.end())
          << "step " << step << ": " << op << "; " << p;
      if (got) {
        ASSERT_EQ(got->wd, want->second.wd) << p;
        ASSERT_EQ(got->mask, want->second.mask) << p;
      }
    }
    for (int32_t w = -1; w <= kWds; ++w) {
      auto got = table.PathOf(w);
      auto want = model.wds.find(w);
      ASSERT_EQ(got.has_value(), want != model.wds.end())
          << "step " << step << ": " << op << "; wd " << w;
      if (got) {
        ASSERT_EQ(*got, want->second) << "wd " << w;
      }
    }
  }
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/frelvo-watcher-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto [w, err] = Watcher::New();
    ASSERT_FALSE(err) << err.text();
    w_ = std::move(w);
  }
  void TearDown() override {
    w_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Mkdir(const std::string& rel) const { ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0) << rel; }
  void Write(const std::string& rel, const std::string& data = "x") const {
    std::ofstream(P(rel), std::ios::app) << data;
  }
  // The next item, or a failure after the timeout (the watcher is then closed,
  // which is what lets the waiting Receive return).
  Watcher::Item Next(std::chrono::seconds timeout = std::chrono::seconds(5)) {
    auto f = std::async(std::launch::async, [this] { return w_->Receive(); });
    if (f.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "nothing received";
      w_->Close();
    }
    return f.get();
  }
  void ExpectEvent(const std::string& name, uint32_t op) {
    Watcher::Item item = Next();
    ASSERT_EQ(item.kind, Kind::kEvent) << "want " << name << ", got error " << item.err.text();
    EXPECT_EQ(item.event.name, name);
    EXPECT_EQ(item.event.op, op) << name;
  }

  std::string root_;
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

TEST_F(WatcherTest, EmptyPathWatchesTheWorkingDirectoryAsDot) {
  // Names of "." are relative: the reader looks them up from the working directory.
  int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  [this] {
    ASSERT_FALSE(w_->Add(""));
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(w_->Add(""));  // repeats only add to the mask of the same watch
    }
    Write("main.go");
    ExpectEvent("./main.go", kCreate);
    ExpectEvent("./main.go", kWrite);
    EXPECT_FALSE(w_->Remove("./"));
    EXPECT_EQ(w_->Remove("").text(), "can't remove non-existent inotify watch for: .");
  }();
  EXPECT_EQ(fchdir(saved), 0);
  close(saved);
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
  // The reader now waits for "first" to be taken; what follows queues up and
  // is examined only after the file below is gone.
  Write("d/tmp", "data");
  ASSERT_EQ(unlink(P("d/tmp").c_str()), 0);
  ExpectEvent(P("d/first"), kCreate);
  ExpectEvent(P("d/first"), kWrite);
  ExpectEvent(P("d/tmp"), kRemove);  // its create and write were dropped
}

TEST_F(WatcherTest, ReaderHoldsNoLockWhileWaitingForTheReceiver) {
  Mkdir("d");
  Mkdir("gone");
  ASSERT_FALSE(w_->Add(P("d")));
  ASSERT_FALSE(w_->Add(P("gone")));
  Write("d/a");  // the reader blocks handing this over
  ASSERT_EQ(rmdir(P("gone").c_str()), 0);
  auto f = std::async(std::launch::async, [this] {
    // The kernel has dropped the watch, but the reader has not yet seen
    // IN_DELETE_SELF: the entries go anyway and the kernel's refusal comes back.
    auto removeErr = w_->Remove(P("gone"));
    auto again = w_->Remove(P("gone"));
    auto addErr = w_->Add(P("d"));
    return removeErr.text() + "|" + again.text() + "|" + addErr.text();
  });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "Add/Remove blocked while the reader waits";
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

// Unbuffered hand-off: while nothing is taken, changes stay in the kernel's
// queue, which overflows at its limit; the watcher then reports that and goes on.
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
    Watcher::Item item = Next();
    if (item.kind != Kind::kEvent) {
      ASSERT_EQ(item.kind, Kind::kError);
      EXPECT_EQ(item.err.text(), "inotify queue overflow");
      break;
    }
    ++events;
    // Beyond the kernel's limit only what the reader took in its last read.
    ASSERT_LE(events, limit + 1000) << "no overflow: changes did not wait in the kernel";
  }
  Write("d/after");
  Watcher::Item item = Next();
  ASSERT_EQ(item.kind, Kind::kEvent);
  EXPECT_EQ(item.event.name, P("d/after"));
}

TEST_F(WatcherTest, CloseEndsReceiveEvenWithAChangePending) {
  ASSERT_FALSE(w_->Add(root_));
  Write("x");
  auto f = std::async(std::launch::async, [this] { w_->Close(); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(w_->Receive().kind, Kind::kClosed);
}

}  // namespace
}  // namespace frelvo::watch
