// The shell, programExit, removals, gitignore and clearScreen keys with the
// built binary and small scripts: refusals, and what each key changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kHint[] =
    "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";

std::string config(const std::string& dir, const std::string& build, const std::string& run,
                   const std::string& more) {
  return "buildcmd = \"" + build + "\"\nexcludedir = [\"tmp\"]\nprojectdir = \"" + dir +
         "\"\nruncmd = \"" + run + "\"\n" + more;
}

// A value that is not accepted ends frelvo before the first build, with the
// usual fatal line naming the key and the value.
TEST(HabitsE2eTest, RefusalsEndTheToolBeforeTheFirstBuild) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shell = 1\n", "shell: want a string, got an integer"},
      {"shell = \"\"\n", "shell: want a program name or path, got an empty string"},
      {"shell = \"no-such-shell\"\n",
       "shell: exec: \"no-such-shell\": executable file not found in $PATH"},
      {"shell = \"/no/such/sh\"\n", "shell: stat /no/such/sh: no such file or directory"},
      {"shell = \"./notes.txt\"\n", "shell: ./notes.txt: not an executable file"},
  };
  for (const auto& [key, want] : cases) {
    TempDir dir;
    dir.Write("build.sh", "#!/bin/sh\ntouch built\n", 0755);
    dir.Write("notes.txt", "", 0644);
    dir.Write(".frelvo.toml", config(dir.path(), "./build.sh", "/bin/true", key));
    Background b({"run"}, dir.path());
    EXPECT_EQ(b.Wait(), 1) << key;
    EXPECT_EQ(b.Out().find(kRebuildingText), std::string::npos) << b.Out();
    EXPECT_EQ(MaskTimes(b.Err()), "TS ReadConfig failed: " + want + kHint) << key;
    EXPECT_FALSE(fs::exists(dir.path() + "/built")) << key;
  }
}

// With shell, the preBuild lines run in it too, before the build, in order.
TEST(HabitsE2eTest, ShellRunsThePreBuildLines) {
  TempDir dir;
  dir.Write(".frelvo.toml",
            config(dir.path(), "test -f tmp/gen.txt && touch tmp/built", "true",
                   "shell = \"sh\"\npreBuild = [\"mkdir -p tmp && echo a > tmp/gen.txt\", "
                   "\"X=b; echo $X >> tmp/gen.txt\"]\n"));
  Background b({"run"}, dir.path());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir.path() + "/tmp/built"); }, 20s)) << b.Err();
  EXPECT_EQ(ReadFile(dir.path() + "/tmp/gen.txt"), "a\nb\n");
}

}  // namespace
}  // namespace frelvo::e2e
