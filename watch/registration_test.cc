#include "watch/registration.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tree/tree.h"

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
    return path == failOn_ ? platform::ErrnoError(ENOSPC) : platform::Error();
  }
  platform::Error Remove(std::string_view) override { return {}; }
  List added;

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

}  // namespace
}  // namespace frelvo::watch
