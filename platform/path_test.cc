// Paths: cleaning and joining, the working directory, the PWD rule and steps, Abs.
#include "platform/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/step.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"

namespace frelvo::platform {
namespace {

TEST(PathTest, Clean) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../c", "/a/c"},
      {"a/b/c/../../d", "a/d"},
      {"abc/./../def", "def"},
      {"/./", "/"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
      {"///a///b///", "/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
    EXPECT_EQ(Clean(Clean(c.in)), Clean(c.in)) << "idempotent for \"" << c.in << "\"";
  }
}

TEST(PathTest, Join) {
  struct {
    const char *dir, *name, *want;
  } cases[] = {
      {"", "", ""},       {"", "a", "a"},       {"a", "", "a"},   {".", "main.go", "main.go"},
      {"a/", "b", "a/b"}, {"/p", "../q", "/q"}, {"/", "x", "/x"}, {"a", "/b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.dir, c.name), c.want) << "Join(\"" << c.dir << "\", \"" << c.name << "\")";
  }
}

TEST(PathTest, SplitPath) {
  struct {
    const char *in, *dir, *base;
  } cases[] = {
      {"a/b", "a", "b"}, {"a", ".", "a"}, {"/a", "/", "a"},  {"/a/b/c", "/a/b", "c"},
      {"/", "/", ""},    {".", ".", "."}, {"./x", ".", "x"}, {"", ".", ""},
  };
  for (const auto& c : cases) {
    auto [dir, base] = SplitPath(c.in);
    EXPECT_EQ(dir, c.dir) << "SplitPath(\"" << c.in << "\")";
    EXPECT_EQ(base, c.base) << "SplitPath(\"" << c.in << "\")";
  }
}

TEST(PathTest, IsBelow) {
  struct {
    const char *path, *dir;
    bool want;
  } cases[] = {
      {"a/b", "a", true}, {"a", "a", false},      {"ab", "a", false},   {"ab/c", "a", false},
      {"a", ".", true},   {".", ".", false},      {"..", ".", false},   {"../a", ".", false},
      {"..a", ".", true}, {"/a", ".", false},     {"/a", "/", true},    {"/", "/", false},
      {"a", "/", false},  {"/p/q/r", "/p", true}, {"/pq", "/p", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBelow(c.path, c.dir), c.want)
        << "IsBelow(\"" << c.path << "\", \"" << c.dir << "\")";
  }
}

// Runs in a fresh directory; the working directory and PWD, which the tests
// change freely, come back afterwards.
class WorkingDirTest : public ::testing::Test {
 protected:
  frelvo::testing::TempDir tmp_;
  const std::string& dir_ = tmp_.path();
  frelvo::testing::ScopedCwd cwd_{dir_};
};

TEST_F(WorkingDirTest, PwdUsedOnlyWhenItNamesTheDirectory) {
  std::string link = dir_ + "/link";
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), link.c_str()), 0);
  ASSERT_EQ(chdir(link.c_str()), 0);

  setenv("PWD", link.c_str(), 1);  // a shell that entered through the link
  EXPECT_EQ(Getwd().first, link);

  setenv("PWD", (link + "/./").c_str(), 1);  // not cleaned
  EXPECT_EQ(Getwd().first, link + "/./");

  setenv("PWD", "/", 1);  // another directory: the kernel's answer
  EXPECT_EQ(Getwd().first, dir_ + "/real");

  setenv("PWD", "link", 1);  // relative: ignored
  EXPECT_EQ(Getwd().first, dir_ + "/real");

  unsetenv("PWD");
  EXPECT_EQ(Abs("a/../b").first, dir_ + "/real/b");
  EXPECT_EQ(Abs("/x//y/").first, "/x/y");
}

TEST_F(WorkingDirTest, RemovedDirectory) {
  ASSERT_EQ(mkdir((dir_ + "/gone").c_str(), 0755), 0);
  ASSERT_EQ(chdir((dir_ + "/gone").c_str()), 0);
  ASSERT_EQ(rmdir((dir_ + "/gone").c_str()), 0);
  setenv("PWD", (dir_ + "/gone").c_str(), 1);
  auto [wd, err] = Getwd();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "getwd: no such file or directory");
  EXPECT_TRUE(Abs("x").second);
}

// A step keeps its first answer, on its own thread, until it ends; a failed
// look is not kept.
TEST_F(WorkingDirTest, AStepAnswersAsItFirstDidUntilItEnds) {
  const std::string a = dir_ + "/a", b = dir_ + "/b", gone = dir_ + "/gone";
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  unsetenv("PWD");
  ASSERT_EQ(chdir(a.c_str()), 0);
  {
    Step step;
    EXPECT_EQ(Getwd().first, a);
    ASSERT_EQ(chdir(b.c_str()), 0);
    EXPECT_EQ(Getwd().first, a);
    { Step joined; }
    EXPECT_EQ(Getwd().first, a);
    std::string elsewhere;
    std::thread([&elsewhere] { elsewhere = Getwd().first; }).join();
    EXPECT_EQ(elsewhere, b);
  }
  EXPECT_EQ(Getwd().first, b);
  {
    Step next;
    EXPECT_EQ(Getwd().first, b);
  }
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  Step failing;
  EXPECT_TRUE(Getwd().second);
  ASSERT_EQ(chdir(a.c_str()), 0);
  EXPECT_EQ(Getwd().first, a);
}

}  // namespace
}  // namespace frelvo::platform
