// The checker against git check-ignore itself, on one tree with the rules
// that matter: depths, negation, anchoring, directory-only patterns, `**`,
// escapes, info/exclude, core.excludesFile, a tracked file and a directory
// that holds one; and the answers of a git that writes in blocks.
#include "gitignore/gitignore.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/files.h"

namespace frelvo::gitignore {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using frelvo::testing::TempDir;

int sh(const std::string& cmd) {
  return system(cmd.c_str());
}

// What `git check-ignore -q` says of path, asked on its own.
bool gitSays(const std::string& top, const std::string& path) {
  return sh("git -C '" + top + "' check-ignore -q '" + path + "'") == 0;
}

// n paths relative to the top, the odd ones ignored by "*.log" and the even
// ones kept by "!keep.log", and those answers.
std::vector<std::string> alternating(int n) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    paths.push_back("dir" + std::to_string(i) + (i % 2 ? "/x.log" : "/keep.log"));
  }
  return paths;
}
std::vector<bool> alternatingAnswers(int n) {
  std::vector<bool> want;
  for (int i = 0; i < n; ++i) {
    want.push_back(i % 2 == 1);
  }
  return want;
}

// Where the real git is.
std::string gitPath() {
  std::string out;
  FILE* f = popen("command -v git", "r");
  char buf[4096];
  while (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) {
    out += buf;
  }
  if (f != nullptr) {
    pclose(f);
  }
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

TEST(GitignoreTest, AgreesWithGitCheckIgnore) {
  // A user's GIT_FLUSH must not hold answers back.
  ASSERT_EQ(setenv("GIT_FLUSH", "0", 1), 0);
  TempDir dir, home;
  const std::string top = dir.path();
  ASSERT_EQ(sh("git init -q '" + top + "'"), 0);
  dir.Write(".gitignore",
            "*.log\n!keep.log\ndist/\n/root-only\nbuild/*\n!build/kept\n**/gen/**/*.pb.go\n"
            "\\#hash\n\\!bang\nspace\\ \nout/\n");
  dir.Write("sub/.gitignore", "local\n!*.log\n");
  dir.Write(".git/info/exclude", "excluded-by-info\n");
  home.Write("global-ignore", "*.swp\n");
  ASSERT_EQ(sh("git -C '" + top + "' config core.excludesFile '" + home.path() + "/global-ignore'"),
            0);
  for (const char* d : {"dist", "sub/dist", "build/kept", "build/other", "a/gen/b", "sub/local",
                        "src/root-only", "root-only", "out"}) {
    fs::create_directories(dir / d);
  }
  for (const char* f : {"a.log", "keep.log", "sub/x.log", "main.go", "a/gen/b/x.pb.go",
                        "gen/x.pb.go", "#hash", "!bang", "space ", "space", "excluded-by-info",
                        ".main.go.swp", "tracked.log", "dist.go", "out/kept.go", "out/other.go"}) {
    dir.Write(f, "x");
  }
  ASSERT_EQ(sh("git -C '" + top + "' add -f tracked.log out/kept.go"), 0);

  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"a.log", true},
      {"keep.log", false},
      {"sub/x.log", false},
      {"main.go", false},
      {"dist", true},
      {"sub/dist", true},
      {"dist.go", false},
      {"root-only", true},
      {"src/root-only", false},
      {"build/other", true},
      {"build/kept", false},
      {"a/gen/b/x.pb.go", true},
      {"gen/x.pb.go", true},
      {"#hash", true},
      {"!bang", true},
      {"space ", true},
      {"space", false},
      {"sub/local", true},
      {"excluded-by-info", true},
      {".main.go.swp", true},
      {"tracked.log", false},
      {"new.log", true},  // need not exist
      {"out", false},     // holds a tracked file
      {"out/kept.go", false},
      {"out/other.go", true},
  };
  auto [checker, err] = Checker::Start(top);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(checker->Top(), fs::canonical(top).string());
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    paths.push_back(top + "/" + c.path);
  }
  // The top itself and a path outside the tree are never asked of git.
  paths.push_back(top);
  paths.push_back("/etc/hostname.log");
  const std::vector<bool> got = checker->Ignored(paths);
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << cases[i].path;
    EXPECT_EQ(gitSays(top, cases[i].path), cases[i].want) << "git on " << cases[i].path;
  }
  EXPECT_FALSE(got[std::size(cases)]);
  EXPECT_FALSE(got[std::size(cases) + 1]);
  // Asked again one at a time, relative to the directory it started in.
  EXPECT_EQ(checker->Ignored({"a.log"}), std::vector<bool>{true});
  EXPECT_EQ(checker->Ignored({"keep.log", "dist"}), (std::vector<bool>{false, true}));
  // Questions under way together, small and large (which go to different
  // gits), one dropped unanswered, each taken in any order, get their own
  // answers; so does one too large for the socket.
  {
    Checker::Pending first = checker->Ask({"a.log", "main.go"});
    Checker::Pending large = checker->Ask(alternating(100));
    Checker::Pending second = checker->Ask({"dist", "keep.log", "sub/x.log"});
    { Checker::Pending dropped = checker->Ask({"main.go", "a.log", "dist"}); }
    { Checker::Pending dropped = checker->Ask(alternating(300)); }
    Checker::Pending fourth = checker->Ask({"build/other"});
    Checker::Pending larger = checker->Ask(alternating(200));
    EXPECT_EQ(second.Answers(), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(larger.Answers(), alternatingAnswers(200));
    EXPECT_EQ(fourth.Answers(), std::vector<bool>{true});
    EXPECT_EQ(large.Answers(), alternatingAnswers(100));
    EXPECT_EQ(first.Answers(), (std::vector<bool>{true, false}));
  }
  Checker::Pending pending = checker->Ask(alternating(20000));
  EXPECT_EQ(pending.Answers(), alternatingAnswers(20000));
  EXPECT_EQ(checker->Ignored({"main.go", "a.log"}), (std::vector<bool>{false, true}));
  EXPECT_EQ(checker->Ignored(alternating(100)), alternatingAnswers(100));
  ASSERT_EQ(unsetenv("GIT_FLUSH"), 0);
}

// A git whose output buffer is larger than the C library's usual one still
// gets its last answers out when they are waited for.
TEST(GitignoreTest, AnswersFromAGitWithALargeBuffer) {
  TempDir dir, bin;
  const std::string top = dir.path();
  ASSERT_EQ(sh("git init -q '" + top + "'"), 0);
  dir.Write(".gitignore", "*.log\n!keep.log\n");
  bin.Write("git", "#!/bin/sh\nexec stdbuf -o100000 " + gitPath() + " \"$@\"\n", 0755);
  const std::string path = getenv("PATH");
  ASSERT_EQ(setenv("PATH", (bin.path() + ":" + path).c_str(), 1), 0);
  auto [checker, err] = Checker::Start(top);
  ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(checker->Ignored(alternating(100)), alternatingAnswers(100));
  EXPECT_EQ(checker->Ignored({"a.log", "keep.log"}), (std::vector<bool>{true, false}));
}

// Started in the work tree as reached through a symbolic link (a shell's
// PWD), paths below that name are asked as paths below git's own top.
TEST(GitignoreTest, WorkTreeReachedThroughALink) {
  TempDir dir, links;
  const std::string top = dir.path();
  ASSERT_EQ(sh("git init -q '" + top + "'"), 0);
  dir.Write(".gitignore", "*.log\n");
  const std::string link = links / "project";
  ASSERT_EQ(symlink(top.c_str(), link.c_str()), 0);
  auto [checker, err] = Checker::Start(link);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(checker->Ignored({"a.log", link + "/b.log", link + "/main.go", link}),
            (std::vector<bool>{true, true, false, false}));
}

// The index's names, given out of order: a name, and a directory that holds
// one, are covered; a name that only begins the same is not ('-' and '.'
// sort before '/').
TEST(GitignoreTest, TrackedCoversNamesAndTheirDirectories) {
  const Tracked tracked("out/kept.go\0a-x/c\0a/b.go\0ab\0a.go\0"s);
  const struct {
    const char* rel;
    bool want;
  } cases[] = {
      {"a", true},    {"a/b.go", true}, {"ab", true},   {"a-x", true},       {"out", true},
      {"a/b", false}, {"a-", false},    {"ou", false},  {"out/kept", false}, {"a.g", false},
      {"b", false},   {"", false},      {"zzz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tracked.Covers(c.rel), c.want) << c.rel;
  }
  EXPECT_FALSE(Tracked().Covers("a"));
}

TEST(GitignoreTest, OutsideAWorkTreeOrWithAnUnreadableIndex) {
  TempDir dir;
  auto [checker, err] = Checker::Start(dir.path());
  EXPECT_EQ(checker, nullptr);
  EXPECT_TRUE(err.text().starts_with("not in a git work tree: fatal: not a git repository"))
      << err.text();
  ASSERT_EQ(sh("git init -q '" + dir.path() + "'"), 0);
  dir.Write(".git/index", "not an index");
  std::tie(checker, err) = Checker::Start(dir.path());
  EXPECT_EQ(checker, nullptr);
  EXPECT_EQ(err.text(), "git ls-files failed: exit status 128");
}

}  // namespace
}  // namespace frelvo::gitignore
