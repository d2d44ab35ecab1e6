// Which changes count, end to end: directories made or moved in with others
// inside them, includeFile and excludeFile, atomicSaves, and bad patterns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Appends text in one write: exactly one IN_MODIFY.
void Append(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}
void Touch(const std::string& path) {
  Append(path, "x");
}

// The names of the "modified file:" lines in err, in order.
std::vector<std::string> Modified(const std::string& err) {
  std::vector<std::string> names;
  std::regex line(std::string(kTimeRe) + "modified file: ([^\n]*)\n");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// A project (the working directory and projectDir) with a build and a
// program that do nothing, and a control directory beside it, unwatched.
class FilterTest : public ::testing::Test {
 protected:
  const std::string& dir() const { return project_.path(); }
  std::string ctl(const std::string& name) const { return ctl_ / name; }

  std::string Config(const std::string& extra) const {
    return "buildcmd = \"/bin/true\"\nruncmd = \"/bin/true\"\nprojectdir = \"" + dir() +
           "\"\nexcludedir = [\"tmp\"]\n" + extra;
  }

  // Starts frelvo with extra keys and waits until the project is watched.
  void Start(const std::string& extra) {
    project_.Write(".frelvo.toml", Config(extra));
    b_ = std::make_unique<Background>(std::vector<std::string>{"run"}, dir());
    ASSERT_TRUE(b_->WaitOut(kRunningNoticeText)) << b_->Err();
    WaitWatched(dir(), "./.watched");
  }

  // Waits until path's parent is watched: a directory made there is
  // reported, whatever the patterns say, as reported. Each try makes one of
  // its own and leaves it: one removed while the registration still walks
  // the tree would end the tool.
  void WaitWatched(const std::string& parent, const std::string& reported) {
    bool watched = false;
    for (int i = 0; i < 100 && !watched; ++i) {
      const std::string suffix = i == 0 ? "" : std::to_string(i);
      fs::create_directory(parent + "/.watched" + suffix);
      watched = b_->WaitErr("added file: " + reported + suffix + "\n", 1, 200ms);
    }
    ASSERT_TRUE(watched) << b_->Err();
  }

  // Writes the sentinel rel (below the project), which counts, and returns
  // the names modified up to it, reported as reported: events are taken in
  // order, so the ones that did not count are absent.
  std::vector<std::string> ModifiedUpToSentinel(const std::string& rel,
                                                const std::string& reported) {
    Touch(dir() + "/" + rel);
    EXPECT_TRUE(b_->WaitErr("modified file: " + reported + "\n")) << b_->Err();
    EXPECT_TRUE(b_->WaitOut(kRunningNoticeText, Count(b_->Err(), "modified file: ") + 1))
        << "every counted write ran its cycle";
    return Modified(b_->Err());
  }

  TempDir project_, ctl_;
  std::unique_ptr<Background> b_;
};

// mkdir -p makes b and c before the watch on a is in place, mostly: they are
// watched all the same. (When b comes a moment after that watch, it is an
// event of its own, handled after a's line: so wait for c itself.)
TEST_F(FilterTest, NestedDirectoriesMadeAtOnceAreWatched) {
  Start("");
  fs::create_directories(dir() + "/a/b/c");
  ASSERT_TRUE(b_->WaitErr("added file: ./a\n")) << b_->Err();
  WaitWatched(dir() + "/a/b/c", "a/b/c/.watched");
  Touch(dir() + "/a/b/c/f.go");
  EXPECT_TRUE(b_->WaitErr("modified file: a/b/c/f.go\n")) << b_->Err();
  EXPECT_TRUE(b_->WaitOut(kRunningNoticeText, 2)) << b_->Out();
  EXPECT_EQ(Count(b_->Err(), "added file: ./a\n"), 1);
}

// A tree renamed in from outside the project: one "added file:" line, every
// directory in it watched but the excluded one and what lies below that.
TEST_F(FilterTest, TreeMovedInFromOutsideIsWatched) {
  fs::create_directories(ctl("tree/x/y/z"));
  fs::create_directories(ctl("tree/tmp/deep"));
  Start("");
  ASSERT_EQ(rename(ctl("tree").c_str(), (dir() + "/tree").c_str()), 0);
  ASSERT_TRUE(b_->WaitErr("added file: ./tree\n")) << b_->Err();
  Touch(dir() + "/tree/tmp/deep/ignored.go");
  Touch(dir() + "/tree/x/y/z/f.go");
  EXPECT_EQ(ModifiedUpToSentinel("tree/x/sentinel", "tree/x/sentinel"),
            (std::vector<std::string>{"tree/x/y/z/f.go", "tree/x/sentinel"}));
  std::string err = MaskTimes(b_->Err());
  EXPECT_EQ(Count(err, "added file: "), Count(err, "added file: ./.watched") + 1) << err;
}

// Writes that the patterns leave out write nothing and start nothing; the
// configuration file counts whatever they say.
TEST_F(FilterTest, IncludeAndExcludeFilePatterns) {
  fs::create_directories(dir() + "/cmd");
  Start("includeFile = [\"*.go\", \"go.mod\", \"/cmd/**\"]\nexcludeFile = [\"*_test.go\"]\n");
  // cmd was collected by the walk, so its changes carry the absolute path.
  const std::string abs = dir() + "/cmd";
  WaitWatched(abs, abs + "/.watched");
  for (const char* name : {"main_test.go", "notes.txt", ".main.go.swp", "go.mod", "main.go",
                           "cmd/app.go", "cmd/app_test.go", "cmd/go.sum", "web.txt"}) {
    Touch(dir() + "/" + name);
  }
  Append(dir() + "/.frelvo.toml", "# edited\n");
  EXPECT_EQ(ModifiedUpToSentinel("sentinel.go", "./sentinel.go"),
            (std::vector<std::string>{"./go.mod", "./main.go", abs + "/app.go", abs + "/go.sum",
                                      "./.frelvo.toml", "./sentinel.go"}));
}

// The keys are read before every cycle: an edit of the file that widens
// includeFile counts from the cycle that the edit starts.
TEST_F(FilterTest, EditedPatternsCountFromTheCycleTheEditStarts) {
  Start("includeFile = [\"*.go\"]\n");
  Touch(dir() + "/notes.txt");
  ASSERT_EQ(ModifiedUpToSentinel("a.go", "./a.go"), (std::vector<std::string>{"./a.go"}));
  // The new keys renamed into place (no write of its own), then one write.
  ctl_.Write("next.toml", Config("includeFile = [\"*.go\", \"*.txt\"]\n"));
  ASSERT_EQ(rename(ctl("next.toml").c_str(), (dir() + "/.frelvo.toml").c_str()), 0);
  Append(dir() + "/.frelvo.toml", "# edited\n");
  ASSERT_TRUE(b_->WaitErr("modified file: ./.frelvo.toml\n")) << b_->Err();
  Touch(dir() + "/notes.txt");
  EXPECT_EQ(ModifiedUpToSentinel("b.go", "./b.go"),
            (std::vector<std::string>{"./a.go", "./.frelvo.toml", "./notes.txt", "./b.go"}));
}

// With atomicSaves a file renamed or moved in is a write of it; moving it out
// and deleting start nothing. Without the key the rename-in counts for nothing.
TEST_F(FilterTest, AtomicSavesCountAFileMovedIn) {
  struct Case {
    std::string keys;
    std::vector<std::string> want;
  } cases[] = {
      {"atomicSaves = true\n", {"./main.go", "./sentinel"}},
      {"", {"./sentinel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    project_.Write("old.go", "old\n");
    project_.Write("gone.go", "gone\n");
    Start(c.keys);
    ctl_.Write("main.go.new", "package main\n");
    ASSERT_EQ(rename(ctl("main.go.new").c_str(), (dir() + "/main.go").c_str()), 0);
    ASSERT_EQ(rename((dir() + "/old.go").c_str(), ctl("old.go").c_str()), 0);
    ASSERT_EQ(unlink((dir() + "/gone.go").c_str()), 0);
    EXPECT_EQ(ModifiedUpToSentinel("sentinel", "./sentinel"), c.want);
    b_.reset();
    fs::remove_all(dir());
    fs::create_directory(dir());
  }
}

// A bad pattern ends the tool before the first build, with the usual form.
TEST_F(FilterTest, BadPatternEndsTheToolBeforeAnyBuild) {
  project_.Write(".frelvo.toml", Config("excludeFile = [\"*.go\", \"[ab\"]\n"));
  Result r = RunFrelvo({"run"}, dir());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Count(r.out, kRebuildingText), 0) << r.out;
  EXPECT_EQ(MaskTimes(r.err),
            "TS ReadConfig failed: excludeFile: bad pattern \"[ab\": unterminated [\n"
            "you need run command \"frelvo initconf\" to initialize the configuration first!\n");
}

}  // namespace
}  // namespace frelvo::e2e
