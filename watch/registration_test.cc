#include "watch/registration.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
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

// Runs the action set for a path as its watch is added, before the Add is
// noted: a change made between the walk's listing and the watch.
class ActingWatches : public WatchControl {
 public:
  platform::Error Add(std::string_view path) override {
    platform::Error err;
    if (auto act = acts.find(std::string(path)); act != acts.end()) {
      err = act->second();
    }
    added.emplace_back(path);
    return err;
  }
  platform::Error Remove(std::string_view) override { return {}; }
  std::map<std::string, std::function<platform::Error()>> acts;
  List added;
};

// A directory made after the walk listed its parent and before the parent's
// watch went in is found by listing the parent again, with all below it, each
// once; what the walk leaves out stays out, one gone again before its own
// watch is no failure, and a failing watch of one is reported. The walk of
// this small tree ends before its first hand-off, so every listing is taken
// before any watch but those of the first entries.
TEST_F(RegisterTest, ADirectoryMadeBeforeItsParentsWatchIsWatched) {
  Dirs({"a/x", "b"});
  auto mkdir = [this](const std::string& rel) {
    return [this, rel] {
      std::filesystem::create_directories(P(rel));
      return platform::Error();
    };
  };
  auto vanish = [this](const std::string& rel) {
    return [this, rel] {
      std::filesystem::remove(P(rel));
      return platform::ErrnoError(ENOENT);
    };
  };
  auto full = [] { return platform::ErrnoError(ENOSPC); };
  const List walked = {"", P("a"), P("a/x"), P("b")};
  auto plus = [&](const List& more) {
    List all = walked;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Leaves out every directory named "ignored", as git would.
  const tree::Prune prune = [](const List& paths) {
    std::vector<bool> out;
    for (const auto& path : paths) {
      out.push_back(path.ends_with("/ignored"));
    }
    return [out] { return out; };
  };
  using Acts = std::vector<std::pair<std::string, std::function<platform::Error()>>>;
  struct Case {
    const char* name;
    Acts acts;
    List added;
    std::string want;
  } cases[] = {
      {"below a listed directory",
       {{P("a"), mkdir("a/new/deep")}},
       plus({P("a/new"), P("a/new/deep")}),
       ""},
      {"in the project directory, while its watch goes in", {{"", mkdir("c")}}, plus({P("c")}), ""},
      {"below a directory itself just made",
       {{P("a"), mkdir("a/new")}, {P("a/new"), mkdir("a/new/later/x")}},
       plus({P("a/new"), P("a/new/later"), P("a/new/later/x")}),
       ""},
      {"an excluded name", {{P("a"), mkdir("a/vendor/v")}}, walked, ""},
      {"a pruned one", {{P("a"), mkdir("a/ignored/y")}}, walked, ""},
      {"gone again",
       {{P("a"), mkdir("a/new")}, {P("a/new"), vanish("a/new")}},
       plus({P("a/new")}),
       ""},
      {"its watch fails",
       {{P("a"), mkdir("a/new/deep")}, {P("a/new"), full}},
       plus({P("a/new")}),
       "add watch dir: " + P("a/new") + " failed: no space left on device\n" + kHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* made : {"a/new", "c", "a/vendor", "a/ignored"}) {
      std::filesystem::remove_all(P(made));
    }
    ActingWatches watches;
    for (const auto& [on, act] : c.acts) {
      watches.acts[on] = act;
    }
    EXPECT_EQ(Register(watches, {""}, dir_.path(), {"vendor"}, prune), c.want);
    EXPECT_EQ(watches.added, c.added);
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

// Rules under which names ending in ".txt" are ignored, as a gitignore would say.
void ignoreTxt(ChangeRules& rules) {
  rules.SetIgnored([](const List& paths) {
    std::vector<bool> out;
    for (const auto& path : paths) {
      out.push_back(path.ends_with(".txt"));
    }
    return [out] { return out; };
  });
}

// A directory that did not change since the walk listed it is not listed
// again: only the names handed over are looked at, the uncounted ones and
// those gone left out. One that changed, or could not be listed, is.
TEST_F(RegisterTest, AnUnchangedDirectoryIsLookedInByTheNamesItsListingGave) {
  dir_.Write("d/x.go", "package d\n");
  dir_.Write("d/n.txt", "notes\n");
  ChangeRules rules;
  ignoreTxt(rules);
  struct Case {
    const char* name;
    std::optional<List> names;
    bool changed;
    std::optional<std::string> want;
  } cases[] = {
      {"a counted name", List{"n.txt", "x.go"}, false, P("d/x.go")},
      {"only an uncounted name", List{"n.txt"}, false, std::nullopt},
      {"a name gone since", List{"gone.go"}, false, std::nullopt},
      {"changed since: listed again", List{"n.txt"}, true, P("d/x.go")},
      {"not listed: listed now", std::nullopt, false, P("d/x.go")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWatches watches;
    WrittenBetween written(watches, rules, NextStampTick());
    dir_.Write("d/x.go", "package d\n");
    dir_.Write("d/n.txt", "notes\n");
    int asked = 0;
    EXPECT_FALSE(written.AddListed(P("d"), c.names ? &*c.names : nullptr, [&] {
      ++asked;
      return c.changed;
    }));
    EXPECT_EQ(asked, 1);
    EXPECT_THAT(watches.added, ElementsAre(P("d")));
    EXPECT_EQ(written.Found(), c.want);
  }
}

// Through the walk: a file written in place in a directory the walk listed,
// before its watch went in, is found by the names the walk gave; one made
// there then changes the directory, which is listed again to find it.
TEST_F(RegisterTest, AFileWrittenBeforeItsDirectorysWatchIsFound) {
  Dirs({"a", "b"});
  dir_.Write("b/x.go", "package b\n");
  ChangeRules rules;
  ignoreTxt(rules);
  struct Case {
    const char* name;
    const char* write;
    std::optional<std::string> want;
  } cases[] = {
      {"written in place", "b/x.go", P("b/x.go")},
      {"made", "b/new.go", P("b/new.go")},
      {"made, not counted", "b/new.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(P("b/new.go"));
    std::filesystem::remove(P("b/new.txt"));
    const timespec since = NextStampTick();
    const timespec old[2] = {{since.tv_sec - 10, 0}, {since.tv_sec - 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, P("b/x.go").c_str(), old, 0), 0);
    // The directories' last change a tick behind: the walk's listing holds
    // all they have until the test writes.
    NextStampTick();
    NextStampTick();
    ActingWatches watches;
    watches.acts[P("b")] = [&] {
      dir_.Write(c.write, "package b\n");
      return platform::Error();
    };
    WrittenBetween written(watches, rules, since);
    EXPECT_EQ(Register(written, {}, dir_.path(), {}), "");
    EXPECT_THAT(watches.added, ElementsAre(P("a"), P("b")));
    EXPECT_EQ(written.Found(), c.want);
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
