// The checker against git check-ignore itself, on one tree with the rules
// that matter: depths, negation, anchoring, directory-only patterns, `**`,
// escapes, info/exclude, core.excludesFile and a tracked file.
#include "gitignore/gitignore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace frelvo::gitignore {
namespace {

namespace fs = std::filesystem;
using frelvo::testing::TempDir;

int sh(const std::string& cmd) {
  return system(cmd.c_str());
}

// What `git check-ignore -q` says of path, asked on its own.
bool gitSays(const std::string& top, const std::string& path) {
  return sh("git -C '" + top + "' check-ignore -q '" + path + "'") == 0;
}

TEST(GitignoreTest, AgreesWithGitCheckIgnore) {
  TempDir dir, home;
  const std::string top = dir.path();
  ASSERT_EQ(sh("git init -q '" + top + "'"), 0);
  dir.Write(".gitignore",
            "*.log\n!keep.log\ndist/\n/root-only\nbuild/*\n!build/kept\n**/gen/**/*.pb.go\n"
            "\\#hash\n\\!bang\nspace\\ \n");
  dir.Write("sub/.gitignore", "local\n!*.log\n");
  dir.Write(".git/info/exclude", "excluded-by-info\n");
  home.Write("global-ignore", "*.swp\n");
  ASSERT_EQ(sh("git -C '" + top + "' config core.excludesFile '" + home.path() + "/global-ignore'"),
            0);
  for (const char* d : {"dist", "sub/dist", "build/kept", "build/other", "a/gen/b", "sub/local",
                        "src/root-only", "root-only"}) {
    fs::create_directories(dir / d);
  }
  for (const char* f :
       {"a.log", "keep.log", "sub/x.log", "main.go", "a/gen/b/x.pb.go", "gen/x.pb.go", "#hash",
        "!bang", "space ", "space", "excluded-by-info", ".main.go.swp", "tracked.log", "dist.go"}) {
    dir.Write(f, "x");
  }
  ASSERT_EQ(sh("git -C '" + top + "' add -f tracked.log"), 0);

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
  // Questions under way together, one dropped unanswered, each taken in
  // any order, get their own answers; so does one too large for the socket.
  {
    Checker::Pending first = checker->Ask({"a.log", "main.go"});
    Checker::Pending second = checker->Ask({"dist", "keep.log", "sub/x.log"});
    { Checker::Pending dropped = checker->Ask({"main.go", "a.log", "dist"}); }
    Checker::Pending fourth = checker->Ask({"build/other"});
    EXPECT_EQ(second.Answers(), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(fourth.Answers(), std::vector<bool>{true});
    EXPECT_EQ(first.Answers(), (std::vector<bool>{true, false}));
  }
  std::vector<std::string> many;
  std::vector<bool> want;
  for (int i = 0; i < 20000; ++i) {
    many.push_back("dir" + std::to_string(i) + (i % 2 ? "/x.log" : "/keep.log"));
    want.push_back(i % 2 == 1);
  }
  Checker::Pending pending = checker->Ask(many);
  EXPECT_EQ(pending.Answers(), want);
  EXPECT_EQ(checker->Ignored({"main.go", "a.log"}), (std::vector<bool>{false, true}));
}

TEST(GitignoreTest, OutsideAWorkTree) {
  TempDir dir;
  auto [checker, err] = Checker::Start(dir.path());
  EXPECT_EQ(checker, nullptr);
  EXPECT_TRUE(err.text().starts_with("not in a git work tree: fatal: not a git repository"))
      << err.text();
}

}  // namespace
}  // namespace frelvo::gitignore
