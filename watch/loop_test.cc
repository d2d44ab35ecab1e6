#include "watch/loop.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/scoped.h"
#include "tests/support/wait.h"
#include "watch/source/watcher.h"

namespace frelvo::watch {
namespace {

using Kind = Item::Kind;

// Hands out the items it was given, then kClosed. Notes on standard error
// when it is first asked to report removals.
class FakeSource : public EventSource {
 public:
  explicit FakeSource(std::vector<Item> items) : items_(items.begin(), items.end()) {}
  Item Next() override {
    if (items_.empty()) {
      return Item{};
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void ReportRemovals(bool on) override {
    if (on && !removals_) {
      platform::WriteAll(2, "report removals\n");
    }
    removals_ = on;
  }

 private:
  std::deque<Item> items_;
  bool removals_ = false;
};

// Writes each call to standard error, where the loop's log lines go too, so
// the captured text shows calls and lines in their order; fails on demand.
class FakeWatches : public WatchControl {
 public:
  explicit FakeWatches(bool fail) : fail_(fail) {}
  platform::Error Add(std::string_view path) override { return call("Add", path); }
  platform::Error Remove(std::string_view path) override { return call("Remove", path); }

 private:
  platform::Error call(std::string_view what, std::string_view path) {
    platform::WriteAll(2,
                       std::string("call ") + std::string(what) + " " + std::string(path) + "\n");
    return fail_ ? platform::Error::New("it failed") : platform::Error();
  }
  bool fail_;
};

Item eventItem(std::string name, uint32_t op) {
  Item item;
  item.kind = Kind::kEvent;
  item.event = Event{std::move(name), op};
  return item;
}

Item errorItem(Kind kind, std::string text) {
  Item item;
  item.kind = kind;
  item.err = platform::Error::New(std::move(text));
  return item;
}

// Runs the loop over items and returns standard error with the times
// masked; each cycle writes "cycle", a removal's "removal cycle".
std::string runLoop(std::vector<Item> items, bool watchCallsFail,
                    const ChangeRules& rules = ChangeRules()) {
  FakeSource source(std::move(items));
  FakeWatches watches(watchCallsFail);
  testing::Capture err(2);
  RunEventLoop(
      source, watches, [](Work) { platform::WriteAll(2, "cycle\n"); }, rules, nullptr, {},
      [](Work) { platform::WriteAll(2, "removal cycle\n"); });
  return testing::MaskTimes(err.Stop());
}

Item movedIn(std::string name) {
  Item item = eventItem(std::move(name), kCreate);
  item.event.movedIn = true;
  return item;
}

// Settings whose change keys are given; none stands for a file that cannot be read.
class KeysSettings final : public config::Settings {
 public:
  std::string GetBuildCmd() override { return ""; }
  std::string GetRunCmd() override { return ""; }
  std::string GetProjectDir() override { return ""; }
  std::vector<std::string> GetExcludeDirs() override { return {}; }
  std::optional<config::ChangeKeys> GetChangeKeys() override { return keys; }

  std::optional<config::ChangeKeys> keys;
};

config::ChangeKeys changeKeys(const std::vector<std::string>& include,
                              const std::vector<std::string>& exclude, bool atomicSaves) {
  auto globs = [](const std::vector<std::string>& texts) {
    std::vector<filter::Glob> out;
    for (const auto& t : texts) {
      out.push_back(filter::Glob::Compile(t).first);
    }
    return out;
  };
  config::ChangeKeys keys;
  keys.files = filter::FileFilter(globs(include), globs(exclude));
  keys.atomicSaves = atomicSaves;
  return keys;
}

// Each operation bit against the name's kind now (a directory, a file,
// nothing) and the watch call's outcome: the lines written, the calls made.
TEST(EventLoopTest, EachOperationByNameKindAndWatchOutcome) {
  testing::TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  dir.Write("f", "x");
  ASSERT_EQ(symlink((dir / "d").c_str(), (dir / "link").c_str()), 0);
  const std::string d = dir / "d", f = dir / "f", gone = dir / "gone", link = dir / "link";
  struct Case {
    std::string what;
    std::string name;
    uint32_t op;
    bool fail;
    std::string want;
  } cases[] = {
      {"create dir", d, kCreate, false, "call Add " + d + "\nTS added file: " + d + "\n"},
      {"create dir, add fails", d, kCreate, true,
       "call Add " + d + "\nTS added Add watch failed:" + d + ": it failed\nTS added file: " + d +
           "\n"},
      {"create of a link to a dir: links are not followed", link, kCreate, false, ""},
      {"create file", f, kCreate, false, ""},
      {"create, gone", gone, kCreate, false, ""},
      {"write file", f, kWrite, false, "TS modified file: " + f + "\ncycle\n"},
      {"write dir: the kind is not examined", d, kWrite, true,
       "TS modified file: " + d + "\ncycle\n"},
      {"write, gone", gone, kWrite, false, "TS modified file: " + gone + "\ncycle\n"},
      {"remove dir", d, kRemove, false, "call Remove " + d + "\nTS deleted file: " + d + "\n"},
      {"remove dir, remove fails", d, kRemove, true,
       "call Remove " + d + "\nTS deleted Remove watch failed: it failed\nTS deleted file: " + d +
           "\n"},
      {"remove file", f, kRemove, false, ""},
      {"remove, gone", gone, kRemove, true, ""},
      {"rename dir", d, kRename, false, "call Remove " + d + "\nTS rename file: " + d + "\n"},
      {"rename dir, remove fails", d, kRename, true,
       "call Remove " + d + "\nTS rename Remove watch failed: it failed\nTS rename file: " + d +
           "\n"},
      {"rename file", f, kRename, false, ""},
      {"rename, gone", gone, kRename, true, ""},
      {"chmod dir", d, kChmod, true, ""},
      {"no bits", d, 0, true, ""},
      {"every bit, in the fixed order", d, kCreate | kWrite | kRemove | kRename | kChmod, true,
       "call Add " + d + "\nTS added Add watch failed:" + d + ": it failed\nTS added file: " + d +
           "\nTS modified file: " + d + "\ncycle\ncall Remove " + d +
           "\nTS deleted Remove watch failed: it failed\nTS deleted file: " + d + "\ncall Remove " +
           d + "\nTS rename Remove watch failed: it failed\nTS rename file: " + d + "\n"},
      {"every bit on a file", f, kCreate | kWrite | kRemove | kRename, true,
       "TS modified file: " + f + "\ncycle\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runLoop({eventItem(c.name, c.op)}, c.fail), c.want) << c.what;
  }
}

// reloadFile before restartFile before a build, a stylesheet's reload its own
// kind, the configuration file always built, and nothing only reloaded
// without a proxy.
TEST(EventLoopTest, EachWriteGetsTheWorkItsPathNeeds) {
  testing::TempDir dir;
  KeysSettings settings;
  config::ChangeKeys keys;
  for (const char* g : {"templates/*.html", "*.yaml", "static/**"}) {
    keys.restartFiles.push_back(filter::Glob::Compile(g).first);
  }
  for (const char* g : {"static/**", ".frelvo.toml"}) {
    keys.reloadFiles.push_back(filter::Glob::Compile(g).first);
  }
  settings.keys = keys;
  struct Case {
    std::string name;
    bool proxy;
    Work want;
  } cases[] = {
      {"./main.go", true, Work::kBuild},
      {dir / "templates/index.html", true, Work::kRestart},
      {dir / "templates/sub/index.html", true, Work::kBuild},
      {dir / "conf/app.yaml", true, Work::kRestart},
      {dir / "static/app.css", true, Work::kStyles},
      {dir / "static/js/app.js", true, Work::kReload},
      {dir / "static/js/app.js", false, Work::kRestart},
      {dir / "static/app.css", false, Work::kRestart},
      {"./.frelvo.toml", true, Work::kBuild},
  };
  for (const auto& c : cases) {
    ChangeRules rules;
    rules.SetProject(dir.path(), dir.path(), {});
    rules.Refresh(settings);
    rules.SetReloads(c.proxy);
    FakeSource source({eventItem(c.name, kWrite)});
    FakeWatches watches(false);
    std::vector<Work> got;
    testing::Capture err(2);
    RunEventLoop(
        source, watches, [&got](Work w) { got.push_back(w); }, rules);
    err.Stop();
    EXPECT_EQ(got, std::vector<Work>{c.want}) << c.name << " proxy " << c.proxy;
  }
}

// A source that hands out its items and says a fence will come.
class FencingSource final : public EventSource {
 public:
  explicit FencingSource(std::vector<Item> items) : inner_(std::move(items)) {}
  Item Next() override { return inner_.Next(); }
  bool Fence() override { return true; }

 private:
  FakeSource inner_;
};

// The preBuild commands' writes, up to their fence, start nothing and log
// nothing; the loop still watches a directory they made. A write after the
// fence counts again, and so does every write when no source takes fences.
TEST(EventLoopTest, WritesUpToThePreBuildFenceAreTheCommandsOwn) {
  testing::TempDir dir;
  ASSERT_EQ(mkdir((dir / "gen").c_str(), 0755), 0);
  const std::string gen = dir / "gen";
  Item fence;
  fence.kind = Kind::kFence;
  std::vector<Item> items = {eventItem("./a_templ.go", kWrite), eventItem(gen, kCreate),
                             eventItem("./user.go", kWrite), fence,
                             eventItem("./later.go", kWrite)};
  {
    FencingSource source(items);
    OwnWrites own;
    own.SetSource(&source);
    own.Begin();
    own.End();
    FakeWatches watches(false);
    testing::Capture err(2);
    RunEventLoop(
        source, watches, [](Work) { platform::WriteAll(2, "cycle\n"); }, ChangeRules(), &own);
    EXPECT_EQ(testing::MaskTimes(err.Stop()), "call Add " + gen + "\nTS added file: " + gen +
                                                  "\nTS modified file: ./later.go\ncycle\n");
    EXPECT_FALSE(own.Muted());
  }
  {
    FakeSource source({eventItem("./a_templ.go", kWrite)});
    OwnWrites own;
    own.SetSource(&source);  // takes no fences: nothing stays muted after End
    own.Begin();
    own.End();
    FakeWatches watches(false);
    testing::Capture err(2);
    RunEventLoop(
        source, watches, [](Work) { platform::WriteAll(2, "cycle\n"); }, ChangeRules(), &own);
    EXPECT_EQ(testing::MaskTimes(err.Stop()), "TS modified file: ./a_templ.go\ncycle\n");
  }
}

// A directory made with others already inside it (mkdir -p, a tree moved
// in) is watched with all below it, less the excluded names and what lies
// below them; one "added file:" line, after the watches are in place.
TEST(EventLoopTest, CreatedDirectoryIsWatchedWithEverythingBelowIt) {
  testing::TempDir dir;
  for (const char* sub : {"new/b/c", "new/a", "new/tmp/deep", "new/b/.git/objects", "tmp/sub"}) {
    std::filesystem::create_directories(dir / sub);
  }
  dir.Write("new/b/file.go", "package b\n");
  KeysSettings settings;
  ChangeRules rules;
  rules.SetProject(dir.path(), dir.path(), {"tmp", ".git"});
  const std::string n = dir / "new", t = dir / "tmp";
  EXPECT_EQ(runLoop({eventItem(n, kCreate)}, false, rules),
            "call Add " + n + "\ncall Add " + n + "/a\ncall Add " + n + "/b\ncall Add " + n +
                "/b/c\nTS added file: " + n + "\nTS modified file: " + n + "/b/file.go\ncycle\n");
  EXPECT_EQ(runLoop({eventItem(t, kCreate)}, false, rules),
            "call Add " + t + "\nTS added file: " + t + "\n")
      << "an excluded name is watched itself, as always, but nothing below it";
  EXPECT_EQ(runLoop({eventItem(n, kCreate)}, true, rules),
            "call Add " + n + "\nTS added Add watch failed:" + n +
                ": it failed\nTS added file: " + n + "\n")
      << "no walk below a directory that could not be watched";
}

// includeFile and excludeFile decide which writes count, atomicSaves makes a
// file moved in a write; a write that does not count leaves no trace.
TEST(EventLoopTest, ChangeRulesDecideWhichWritesCount) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  for (const char* f : {"main.go", "main_test.go", "notes.txt", ".frelvo.toml", "sub/.frelvo.toml",
                        ".main.go.swp"}) {
    dir.Write(f, "x");
  }
  const std::string d = dir.path();
  KeysSettings settings;
  ChangeRules rules;
  rules.SetProject(d, d, {});
  std::vector<Item> items = {
      eventItem("./main.go", kWrite),
      eventItem(d + "/main_test.go", kWrite),
      eventItem("./notes.txt", kWrite),
      eventItem("./.main.go.swp", kWrite),
      eventItem("./.frelvo.toml", kWrite),
      eventItem(d + "/sub/.frelvo.toml", kWrite),
      movedIn("./main.go"),
      movedIn(d + "/sub"),
  };
  testing::ScopedCwd cwd(d);
  // Without the keys every write counts and nothing moved in does.
  EXPECT_EQ(runLoop(items, false, rules),
            "TS modified file: ./main.go\ncycle\nTS modified file: " + d +
                "/main_test.go\ncycle\nTS modified file: ./notes.txt\ncycle\n"
                "TS modified file: ./.main.go.swp\ncycle\nTS modified file: ./.frelvo.toml\ncycle\n"
                "TS modified file: " +
                d + "/sub/.frelvo.toml\ncycle\ncall Add " + d + "/sub\nTS added file: " + d +
                "/sub\n");

  settings.keys = changeKeys({"*.go"}, {"*_test.go"}, true);
  rules.Refresh(settings);
  const std::string counted =
      "TS modified file: ./main.go\ncycle\n"
      "TS modified file: ./.frelvo.toml\ncycle\n"  // the configuration file always counts
      "TS modified file: ./main.go\ncycle\n"       // moved in: an atomic save
      "call Add " +
      d + "/sub\nTS added file: " + d + "/sub\n";  // a directory moved in is no write
  EXPECT_EQ(runLoop(items, false, rules), counted);

  settings.keys.reset();  // the file cannot be read: the last keys stay
  rules.Refresh(settings);
  EXPECT_EQ(runLoop(items, false, rules), counted);
}

// Files already in a directory just made were written after its parent saw
// it appear, before any watch could: one with content that the rules count
// is one write, once for the whole tree. Nothing else is.
TEST(EventLoopTest, WrittenFilesInANewDirectoryAreOneWrite) {
  class ReportingWatches final : public WatchControl {
   public:
    platform::Error Add(std::string_view) override { return {}; }
    platform::Error Remove(std::string_view) override { return {}; }
    bool ReportsFilesOfNewDirs() const override { return true; }
  };
  testing::TempDir dir;
  const std::string d = dir.path();
  KeysSettings settings;
  settings.keys = changeKeys({"*.go"}, {}, false);
  ChangeRules rules;
  rules.SetProject(d, d, {"tmp"});
  rules.Refresh(settings);
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // below the new directory
    std::string want;                                        // "" for no write
  } cases[] = {
      {"one written file", {{"a.go", "package a\n"}}, "/a.go"},
      {"several, below too",
       {{"x/b.go", "package b\n"}, {"x/y/c.go", "package c\n"}, {"z.go", "package z\n"}},
       "/"},
      {"in a subdirectory only", {{"x/y/c.go", "package c\n"}}, "/x/y/c.go"},
      {"an empty file", {{"e.go", ""}}, ""},
      {"a file the rules leave out", {{"notes.txt", "x"}}, ""},
      {"below an excluded name", {{"tmp/t.go", "package t\n"}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string made = d + "/new" + std::to_string(++n);
    std::filesystem::create_directories(made);
    for (const auto& [name, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(made + "/" + name).parent_path());
      dir.Write("new" + std::to_string(n) + "/" + name, text);
    }
    std::string got = runLoop({eventItem(made, kCreate)}, false, rules);
    got = got.substr(got.find("TS added file: " + made + "\n"));
    const std::string added = "TS added file: " + made + "\n";
    if (c.want.empty()) {
      EXPECT_EQ(got, added) << c.what;
    } else if (c.want == "/") {
      EXPECT_EQ(testing::Count(got, "TS modified file: "), 1) << c.what << "\n" << got;
      EXPECT_TRUE(got.ends_with("\ncycle\n")) << c.what << "\n" << got;
    } else {
      EXPECT_EQ(got, added + "TS modified file: " + made + c.want + "\ncycle\n") << c.what;
    }
    // The same directory moved in, or from a source that reports its files itself.
    got = runLoop({movedIn(made)}, false, rules);
    EXPECT_EQ(testing::Count(got, "modified file:"), 0) << c.what << ", moved in";
    FakeSource source({eventItem(made, kCreate)});
    ReportingWatches reporting;
    testing::Capture err(2);
    RunEventLoop(
        source, reporting, [](Work) {}, rules);
    EXPECT_EQ(testing::Count(err.Stop(), "modified file:"), 0)
        << c.what << ", reported by the source";
  }
}

// With removals a counted file removed or renamed away is a change: logged
// and a removal's cycle, once per event; a name that exists again, a
// directory, a watched directory's own event and a file the patterns leave
// out are not. The source is asked for removals only with the key.
TEST(EventLoopTest, RemovalsCountAsChanges) {
  testing::TempDir dir;
  dir.Write("back.go", "x");
  const std::string d = dir.path();
  KeysSettings settings;
  ChangeRules rules;
  rules.SetProject(d, d, {});
  Item removedDir = eventItem("./pkg", kRemove);
  removedDir.event.dir = true;
  Item removedWatched = eventItem(d + "/old", kRemove);
  removedWatched.event.watchedDir = true;
  std::vector<Item> items = {
      eventItem("./main.go", kRemove), eventItem("./util.go", kRename),
      eventItem("./back.go", kRemove), eventItem("./notes.txt", kRemove),
      eventItem("./main.go", kCreate), removedDir,
      eventItem("./x.go", kChmod),
  };
  testing::ScopedCwd cwd(d);
  EXPECT_EQ(runLoop(items, false, rules), "") << "without the key a removal starts nothing";
  settings.keys = changeKeys({"*.go"}, {}, false);
  settings.keys->removals = true;
  rules.Refresh(settings);
  EXPECT_EQ(runLoop(items, false, rules),
            "report removals\nTS removed file: ./main.go\nremoval cycle\nTS removed file: "
            "./util.go\nremoval cycle\n");
  EXPECT_EQ(runLoop({removedWatched}, false, rules),
            "report removals\ncall Remove " + d + "/old\nTS deleted file: " + d + "/old\n");
}

// The opening hook runs right before the line of each change that starts a
// cycle (and an overflow's), never for a change that starts nothing.
TEST(EventLoopTest, OpeningComesBeforeEachCycleLine) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "d");
  const std::string d = dir / "d";
  FakeSource source({eventItem("./main.go", kWrite), eventItem(d, kCreate),
                     eventItem("./gone.go", kRemove), errorItem(Kind::kError, "read failed"),
                     errorItem(Kind::kOverflow, "inotify queue overflow")});
  FakeWatches watches(false);
  testing::Capture err(2);
  RunEventLoop(
      source, watches, [](Work) { platform::WriteAll(2, "cycle\n"); }, ChangeRules(), nullptr,
      [] { platform::WriteAll(2, "open\n"); });
  EXPECT_EQ(testing::MaskTimes(err.Stop()),
            "open\nTS modified file: ./main.go\ncycle\ncall Add " + d + "\nTS added file: " + d +
                "\nTS error: read failed\nopen\nTS error: inotify queue overflow\ncycle\n");
}

// What git ignores: a counted write to an ignored file starts nothing, the
// configuration file always counts, an ignored directory made while running
// is neither watched nor logged, and the walk's prune asks the same.
TEST(EventLoopTest, IgnoredPathsCountForNothing) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "dist");
  std::filesystem::create_directories(dir / "src");
  const std::string d = dir.path();
  ChangeRules rules;
  rules.SetProject(d, d, {});
  std::vector<std::vector<std::string>> asked;
  rules.SetIgnored([&asked](const std::vector<std::string>& paths) {
    asked.push_back(paths);
    std::vector<bool> out;
    for (const auto& p : paths) {
      out.push_back(p.ends_with("/dist") || p.ends_with(".log") || p.ends_with(".toml"));
    }
    return [out] { return out; };
  });
  testing::ScopedCwd cwd(d);
  EXPECT_EQ(runLoop({eventItem("./app.log", kWrite), eventItem("./.frelvo.toml", kWrite),
                     eventItem("./dist", kCreate), eventItem("./src", kCreate),
                     eventItem("./main.go", kWrite)},
                    false, rules),
            "TS modified file: ./.frelvo.toml\ncycle\ncall Add ./src\nTS added file: ./src\n"
            "TS modified file: ./main.go\ncycle\n");
  EXPECT_EQ(rules.PruneIgnored()({d + "/a", d + "/dist", d + "/b"})(),
            (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(ChangeRules().PruneIgnored()) << "no prune without the key";
}

// At the watch limit each failed watch names its directory, and the first
// says once how to raise the limit or need fewer watches.
TEST(EventLoopTest, WatchLimitLinesNameTheDirectoryAndHintOnce) {
  class Full final : public WatchControl {
   public:
    platform::Error Add(std::string_view) override { return platform::ErrnoError(ENOSPC); }
    platform::Error Remove(std::string_view) override { return {}; }
  } full;
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  FakeSource source({eventItem(dir / "a", kCreate), eventItem(dir / "b", kCreate)});
  testing::Capture err(2);
  RunEventLoop(source, full, [](Work) {});
  EXPECT_EQ(testing::MaskTimes(err.Stop()),
            "TS added Add watch failed:" + (dir / "a") +
                ": no space left on device\nTS the per-user limit of inotify watches is reached: "
                "raise it with sysctl fs.inotify.max_user_watches=524288 (kept in "
                "/etc/sysctl.d/), or watch fewer directories with excludeDir, or scan instead of "
                "watching with poll\nTS added file: " +
                (dir / "a") + "\nTS added Add watch failed:" + (dir / "b") +
                ": no space left on device\nTS added file: " + (dir / "b") + "\n");
}

// A scan knows a removed directory was watched, though nothing is there now:
// it is unwatched and logged; a remove of a gone name without that is not.
TEST(EventLoopTest, RemovedWatchedDirectoryFromAScanIsUnwatched) {
  Item removed = eventItem("/p/gone", kRemove);
  removed.event.watchedDir = true;
  EXPECT_EQ(runLoop({removed, eventItem("/p/gone", kRemove)}, false),
            "call Remove /p/gone\nTS deleted file: /p/gone\n");
  EXPECT_EQ(runLoop({removed}, true),
            "call Remove /p/gone\nTS deleted Remove watch failed: it failed\nTS deleted file: "
            "/p/gone\n");
}

TEST(EventLoopTest, ErrorsAreLoggedAndAnOverflowRunsOneCycle) {
  EXPECT_EQ(
      runLoop({errorItem(Kind::kError, "read: input/output error"),
               errorItem(Kind::kOverflow, "inotify queue overflow"),
               errorItem(Kind::kError, "inotify: short read"), eventItem("./main.go", kWrite)},
              false),
      "TS error: read: input/output error\n"
      "TS error: inotify queue overflow\ncycle\n"
      "TS error: inotify: short read\n"
      "TS modified file: ./main.go\ncycle\n");
}

TEST(EventLoopTest, ItemsAfterClosedAreNotTaken) {
  EXPECT_EQ(runLoop({eventItem("a", kWrite), Item{}, eventItem("b", kWrite)}, false),
            "TS modified file: a\ncycle\n");
}

// Passes the watcher's items to the loop and notes their kinds beside the
// cycles, so a test sees which item a cycle followed.
class NotingSource : public EventSource {
 public:
  explicit NotingSource(Watcher& w) : w_(w) {}
  Item Next() override {
    Item item = w_.Next();
    Note(item.kind == Kind::kOverflow ? "overflow"
         : item.kind == Kind::kClosed ? "closed"
                                      : "item");
    return item;
  }
  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    notes_.push_back(what);
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  Watcher& w_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// The kernel's queue fills while a cycle runs, so changes are dropped: the
// loop logs the overflow and runs one cycle for what it may have missed.
TEST(EventLoopTest, RealOverflowDuringACycleIsFollowedByACycle) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limitFile >> limit;
  // The limit is one for the whole machine, not per namespace, so a test
  // cannot lower it for itself without lowering it for everyone.
  if (limit <= 0 || limit > 100000) {
    GTEST_SKIP() << "max_queued_events is " << limit << ": too large to fill in a test";
  }
  testing::TempDir dir;
  auto [w, err] = Watcher::New();
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(w->Add(dir.path()));
  int a = open((dir / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int b = open((dir / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  NotingSource source(*w);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> cycles = 0;
  testing::Capture log(2);
  std::thread loop([&] {
    RunEventLoop(source, *w, [&](Work) {
      source.Note("cycle");
      if (++cycles == 1) {
        released.wait();  // the first cycle lasts until the queue has overflowed
      }
    });
  });
  bool wrote = write(a, "x", 1) == 1;
  bool first = testing::WaitFor([&] { return cycles.load() == 1; });
  // Alternating files: the kernel merges only identical back-to-back events.
  for (long i = 0; first && i < limit + 2000; ++i) {
    wrote = wrote && write(i % 2 ? a : b, "x", 1) == 1;
  }
  close(a);
  close(b);
  release.set_value();
  bool settled = testing::WaitFor([&] {
    auto notes = source.Notes();
    return notes.size() >= 2 && notes[notes.size() - 2] == "overflow" && notes.back() == "cycle";
  });
  w->Close();
  loop.join();
  const std::string text = log.Stop();
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(first) << "the first write started no cycle";
  ASSERT_TRUE(settled) << "no cycle right after the overflow";
  EXPECT_EQ(testing::Count(text, "error: inotify queue overflow\n"), 1);
  // Every modification before the overflow ran a cycle of its own, then the overflow one.
  EXPECT_EQ(cycles.load(), testing::Count(text, "modified file: ") + 1);
}

}  // namespace
}  // namespace frelvo::watch
