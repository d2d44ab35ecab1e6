#include "tree/tree.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"

namespace frelvo::tree {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using List = std::vector<std::string>;

class TreeDirsTest : public ::testing::Test {
 protected:
  void Dirs(const List& rel) const {
    for (const auto& r : rel) {
      std::filesystem::create_directories(P(r));
    }
  }
  void File(const std::string& rel) const { dir_.Write(rel, "x"); }
  std::string P(const std::string& rel) const { return dir_ / rel; }
  // Appends the directories the walk visits, in its order.
  static platform::Error Walk(const std::string& dir, List& got, const List& exclude = {}) {
    return TreeDirs(dir, exclude, [&got](const std::string& d) {
      got.push_back(d);
      return true;
    });
  }

  frelvo::testing::TempDir dir_;
  const std::string& root_ = dir_.path();
};

TEST_F(TreeDirsTest, PreOrderInByteOrderDirectoriesOnly) {
  // "B" < "_" < "a" < "\xc3\xa9" in bytes; a locale-aware, case-folding or
  // signed-char sort would differ.
  Dirs({"b", "a/y", "a/x", "B", "_", "a/x/deep", ".hidden", "\xc3\xa9"});
  File("a/file");
  File("0file");
  List got;
  ASSERT_FALSE(Walk(root_, got));
  EXPECT_THAT(got, ElementsAre(P(".hidden"), P("B"), P("_"), P("a"), P("a/x"), P("a/x/deep"),
                               P("a/y"), P("b"), P("\xc3\xa9")));
}

TEST_F(TreeDirsTest, ChildPathsAreJoinedAndCleaned) {
  Dirs({"a/x"});
  List abs, slash, dot;
  ASSERT_FALSE(Walk(root_ + "//", slash));
  EXPECT_THAT(slash, ElementsAre(P("a"), P("a/x")));

  ASSERT_FALSE(Walk(root_ + "/a/..", abs));
  EXPECT_THAT(abs, ElementsAre(P("a"), P("a/x")));

  platform::Error err;
  {
    frelvo::testing::ScopedCwd cwd(root_);
    err = Walk(".", dot);
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(dot, ElementsAre("a", "a/x"));
}

TEST_F(TreeDirsTest, ExcludedNamesAtAnyDepthExactBytes) {
  Dirs({"vendor/inner", "a/vendor/x", "a/Vendor/y", "a/b/vendor", "a/vendor.old", "tmp", "a/b/c"});
  File("a/b/c/tmp");  // a file named like an excluded directory
  List got;
  ASSERT_FALSE(Walk(root_, got, {"vendor", "a/b", " tmp", "c"}));
  EXPECT_THAT(got, ElementsAre(P("a"), P("a/Vendor"), P("a/Vendor/y"), P("a/b"), P("a/vendor.old"),
                               P("tmp")));
}

// prune is asked once per listed directory, with its children less the
// excluded names; what it takes out is neither visited nor walked below,
// whether the walk waits for the answer or lists ahead meanwhile.
TEST_F(TreeDirsTest, PrunedDirectoriesAreLeftOutWithAllBelowThem) {
  Dirs({"a/dist/deep", "a/src/x", "dist/x", "vendor/dist", "keep/k"});
  for (bool listAhead : {false, true}) {
    List got;
    std::vector<List> asked;
    ASSERT_FALSE(TreeDirs(
        root_, {"vendor"},
        [&got](const std::string& d) {
          got.push_back(d);
          return true;
        },
        [&asked](const List& paths) {
          asked.push_back(paths);
          std::vector<bool> out;
          for (const auto& p : paths) {
            out.push_back(p.ends_with("/dist"));
          }
          return [out] { return out; };
        },
        listAhead));
    EXPECT_THAT(got, ElementsAre(P("a"), P("a/src"), P("a/src/x"), P("keep"), P("keep/k")))
        << listAhead;
    if (listAhead) {
      // Each level is asked about as soon as it is listed, the pruned ones too.
      EXPECT_THAT(asked,
                  ElementsAre(List{P("a"), P("dist"), P("keep")}, List{P("a/dist"), P("a/src")},
                              List{P("dist/x")}, List{P("keep/k")}, List{P("a/dist/deep")},
                              List{P("a/src/x")}));
    } else {
      EXPECT_THAT(asked,
                  ElementsAre(List{P("a"), P("dist"), P("keep")}, List{P("a/dist"), P("a/src")},
                              List{P("a/src/x")}, List{P("keep/k")}));
    }
  }
}

TEST_F(TreeDirsTest, LinksAreNeverFollowed) {
  Dirs({"real/sub"});
  ASSERT_EQ(symlink(P("real").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(symlink("..", P("real/loop").c_str()), 0);  // a cycle back to the top
  ASSERT_EQ(symlink("missing", P("dangling").c_str()), 0);
  List got;
  ASSERT_FALSE(Walk(root_, got));
  EXPECT_THAT(got, ElementsAre(P("real"), P("real/sub")));
  EXPECT_TRUE(IsExistDir(P("link")));
}

// Registration watches each directory as soon as it is visited: what appears
// in it after that is either listed by the walk or reported by its watch.
TEST_F(TreeDirsTest, EachDirectoryIsVisitedBeforeItIsListed) {
  Dirs({"a", "b"});
  List got;
  ASSERT_FALSE(TreeDirs(root_, {}, [&](const std::string& d) {
    got.push_back(d);
    if (d == P("a")) {
      Dirs({"a/late"});
    }
    return true;
  }));
  EXPECT_THAT(got, ElementsAre(P("a"), P("a/late"), P("b")));
}

TEST_F(TreeDirsTest, TheWalkEndsWhenVisitSaysSo) {
  Dirs({"a/x/deep", "a/y", "b"});
  struct Case {
    std::string last;
    List want;
  } cases[] = {
      {P("a"), {P("a")}},
      {P("a/x/deep"), {P("a"), P("a/x"), P("a/x/deep")}},
      {P("b"), {P("a"), P("a/x"), P("a/x/deep"), P("a/y"), P("b")}},
  };
  for (const auto& c : cases) {
    List got;
    ASSERT_FALSE(TreeDirs(root_, {}, [&](const std::string& d) {
      got.push_back(d);
      return d != c.last;
    }));
    EXPECT_EQ(got, c.want) << c.last;
  }
}

TEST_F(TreeDirsTest, NoSubdirectoriesVisitsNothing) {
  File("main.go");
  List got = {"x"};
  EXPECT_FALSE(Walk(root_, got));
  EXPECT_THAT(got, ElementsAre("x"));
}

TEST_F(TreeDirsTest, UnlistableTopIsAnErrorAndVisitsNothing) {
  File("file");
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  struct Case {
    std::string dir, want;
  } cases[] = {
      {P("missing"), "read dir failed: open " + P("missing") + ": no such file or directory"},
      {"", "read dir failed: open : no such file or directory"},
      {P("file"), "read dir failed: open " + P("file") + ": not a directory"},
      // A FIFO must fail at once instead of blocking the start-up.
      {P("fifo"), "read dir failed: open " + P("fifo") + ": not a directory"},
      {P(std::string("a\0b", 3)), "read dir failed: open \"" + P("a\\x00b") +
                                      "\": invalid argument"},  // quoted: no NUL printed
  };
  for (const auto& c : cases) {
    List got = {"x"};
    auto err = Walk(c.dir, got);
    EXPECT_TRUE(err) << c.dir;
    EXPECT_EQ(err.text(), c.want);
    EXPECT_THAT(got, ElementsAre("x")) << c.dir;
  }
}

// As root, permissions do not stop a listing, so the walk runs in a child
// that has given up root and prints its result.
TEST_F(TreeDirsTest, UnreadableSubdirectoryStaysWithNothingBelow) {
  Dirs({"a/closed/below", "a/open", "z"});
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(P("a/closed").c_str(), 0), 0);
  frelvo::testing::ChildOutcome child = frelvo::testing::InChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(2);
    }
    List got;
    auto err = Walk(root_, got);
    std::string out = err ? "error: " + err.text() : "";
    for (const auto& d : got) {
      out += d + "\n";
    }
    fputs(out.c_str(), stdout);
  });
  ASSERT_EQ(child.status, 0) << "could not drop root";
  const std::string& out = child.out;
  EXPECT_EQ(out, P("a") + "\n" + P("a/closed") + "\n" + P("a/open") + "\n" + P("z") + "\n");
}

TEST_F(TreeDirsTest, IsExistDirFollowsLinksAndReportsNoErrors) {
  Dirs({"d"});
  File("f");
  ASSERT_EQ(symlink(P("d").c_str(), P("ld").c_str()), 0);
  ASSERT_EQ(symlink(P("f").c_str(), P("lf").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {P("d"), true},        {P("ld"), true},   {P("d/"), true},
      {P("f"), false},       {P("lf"), false},  {P("dangling"), false},
      {P("missing"), false}, {P("f/x"), false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsExistDir(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace frelvo::tree
