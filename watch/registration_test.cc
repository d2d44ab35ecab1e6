#include "watch/registration.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tree/tree.h"
#include "watch/change_rules.h"
#include "watch/written_files.h"

namespace frelvo::watch {
namespace {

const std::string kHint =
    "the per-user limit of inotify watches is reached: raise it with sysctl fs.inotify.max_user_watches=524288 (kept in /etc/sysctl.d/), or watch fewer directories with excludeDir, or scan instead of watching with poll\n";

using ::testing::ElementsAre;
using List = std::vector<std::string>;

// Records each Add; the one for failOn fails with "no space left on device".
class RecordingWatches : public WatchControl {
 public:
  explicit RecordingWatches(std::string failOn = "\x01") : failOn_(std::move(failOn)) {}
  platform::Error Add(std::string_view path) override {
    added.emplace_back(path);
    if (log != nullptr) {
      log->push_back("add " + std::string(path));
    }
    return path == failOn_ ? platform::ErrnoError(ENOSPC) : platform::Error();
  }
  platform::Error Remove(std::string_view) override { return {}; }
  List added;
  List* log = nullptr;  // each Add noted here too, when set

 private:
  std::string failOn_;
};

class RegisterTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ / rel; }
  void Dirs(const List& rel) const {
    for (const auto& r : rel) {
      std::filesystem::create_directories(P(r));
    }
  }
  frelvo::testing::TempDir dir_;
};

TEST_F(RegisterTest, FirstEntriesThenTheWalkInItsOrder) {
  Dirs({"b", "a/x", "vendor/v"});
  RecordingWatches watches;
  EXPECT_EQ(Register(watches, {"", ""}, dir_.path(), {"vendor"}), "");
  EXPECT_THAT(watches.added, ElementsAre("", "", P("a"), P("a/x"), P("b")));
}

// Hundreds of directories cross many hand-offs: none lost, none twice, order kept.
TEST_F(RegisterTest, ALargeTreeIsWatchedWholeInTheWalksOrder) {
  for (int i = 0; i < 23; i++) {
    for (int j = 0; j < 29; j++) {
      Dirs({"d" + std::to_string(i) + "/s" + std::to_string(j)});
    }
  }
  List walked;
  ASSERT_FALSE(tree::TreeDirs(dir_.path(), {}, [&](const std::string& d) {
    walked.push_back(d);
    return true;
  }));
  ASSERT_EQ(walked.size(), 23u * 30u);
  RecordingWatches watches;
  EXPECT_EQ(Register(watches, {}, dir_.path(), {}), "");
  EXPECT_EQ(watches.added, walked);
}

TEST_F(RegisterTest, FailuresAndWhichOneIsReported) {
  Dirs({"a/x", "b"});
  const std::string missing = P("missing");
  const std::string walkFailed =
      "tree dirs failed: read dir failed: open " + missing + ": no such file or directory\n";
  struct Case {
    const char* name;
    std::string project, failOn, want;
    List added;
  } cases[] = {
      {"a watch below fails: nothing after it",
       dir_.path(),
       P("a/x"),
       "add watch dir: " + P("a/x") + " failed: no space left on device\n" + kHint,
       {"", P("a"), P("a/x")}},
      {"a first entry fails",
       dir_.path(),
       "",
       "add watch dir: . failed: no space left on device\n" + kHint,
       {""}},
      {"the walk fails", missing, "none", walkFailed, {""}},
      {"both fail: the walk is reported", missing, "", walkFailed, {""}},
  };
  for (const auto& c : cases) {
    RecordingWatches watches(c.failOn);
    EXPECT_EQ(Register(watches, {""}, c.project, {}), c.want) << c.name;
    EXPECT_EQ(watches.added, c.added) << c.name;
  }
}

timespec At(long ms, long ns = 0) {
  return {1700000000 + ms / 1000, (ms % 1000) * 1000000 + ns};
}

// A write found by its time: from the first cycle's start until the clock
// read right after its own directory's watch went in, both ends included; a
// later one is that watch's to report. The second directory's reading comes
// after the first's, so a save made while the first was being watched counts
// in the second.
TEST_F(RegisterTest, AFileCountsUpToTheTimeReadOnceItsWatchIsIn) {
  Dirs({"a", "b"});
  const timespec since = At(0);
  const ChangeRules rules;
  struct Case {
    const char* name;
    timespec mtime;
    bool found;
  } cases[] = {
      {"before the first cycle", {since.tv_sec - 1, 999999999}, false},
      {"at the first cycle's start", since, true},
      {"after the first directory's reading", At(15), true},
      {"in the instant of its own reading", At(20), true},
      {"after its own reading", At(20, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("b/x.go", "package b\n");
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, P("b/x.go").c_str(), times, 0), 0);
    List log;
    RecordingWatches watches;
    watches.log = &log;
    long readings = 0;
    WrittenBetween written(watches, rules, since, [&] {
      log.push_back("now");
      return At(10 * ++readings);
    });
    EXPECT_EQ(Register(written, {}, dir_.path(), {}), "");
    EXPECT_THAT(log, ElementsAre("add " + P("a"), "now", "add " + P("b"), "now"));
    EXPECT_EQ(written.Found(), c.found ? std::optional<std::string>(P("b/x.go")) : std::nullopt);
  }
}

// Stamps are compared with the tick the search begins on: a file written
// just before it is older, one written just after is not, however close.
TEST_F(RegisterTest, TheStartTickSeparatesWritesBeforeItFromWritesAfter) {
  auto stamp = [&](const std::string& name) {
    dir_.Write(name, "x");
    struct stat st;
    EXPECT_EQ(stat(P(name).c_str(), &st), 0);
    return st.st_mtim;
  };
  auto later = [](timespec a, timespec b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
  };
  for (int i = 0; i < 20; ++i) {
    const timespec before = stamp("before");
    const timespec tick = NextStampTick();
    const timespec after = stamp("after");
    EXPECT_TRUE(later(tick, before)) << i;
    EXPECT_FALSE(later(tick, after)) << i;
  }
}

}  // namespace
}  // namespace frelvo::watch
