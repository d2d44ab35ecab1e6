// The shell, programExit, removals, gitignore and clearScreen keys with the
// built binary and small scripts: refusals, and what each key changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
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
      {"programExit = \"again\"\n", R"(programExit: want "report" or "restart", got "again")"},
      {"clearScreen = \"yes\"\n", "clearScreen: want a boolean, got a string"},
      {"gitignore = 1\n", "gitignore: want a boolean, got an integer"},
      {"gitignore = true\n",
       "gitignore: not in a git work tree: fatal: not a git repository (or any of the parent "
       "directories): .git"},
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

// A preBuild command may rewrite the configuration: the build that follows
// runs the command the file names now.
TEST(HabitsE2eTest, PreBuildThatRewritesTheBuildCommandRunsTheNewOne) {
  TempDir dir;
  dir.Write("next.toml", config(dir.path(), "touch tmp/new-built", "true", ""));
  dir.Write("gen.sh", "#!/bin/sh\nmkdir -p tmp && cp next.toml .frelvo.toml\n", 0755);
  dir.Write(".frelvo.toml",
            config(dir.path(), "touch tmp/old-built", "true", "preBuild = [\"./gen.sh\"]\n"));
  Background b({"run"}, dir.path());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir.path() + "/tmp/new-built"); }, 20s)) << b.Err();
  EXPECT_FALSE(fs::exists(dir.path() + "/tmp/old-built")) << b.Err();
}

// A build may rewrite the configuration too: the program that follows is
// the one the file names once the build has ended, in a cycle a save started.
TEST(HabitsE2eTest, BuildThatRewritesTheRunCommandStartsTheNewOne) {
  TempDir dir;
  dir.Write("ran.sh", "#!/bin/sh\necho $1 >> tmp/ran\nexec sleep 60\n", 0755);
  dir.Write("next.toml", config(dir.path(), "./gen.sh", "./ran.sh new", ""));
  dir.Write("gen.sh", "#!/bin/sh\nmkdir -p tmp\nif [ -e go ]; then cp next.toml .frelvo.toml; fi\n",
            0755);
  dir.Write(".frelvo.toml", config(dir.path(), "./gen.sh", "./ran.sh old", ""));
  Background b({"run"}, dir.path());
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText, 1)) << b.Err();
  ASSERT_TRUE(WaitFor(
      [&] {
        dir.Write("go", "x");
        return b.WaitOut(kRunningNoticeText, 2, 200ms);
      },
      20s))
      << b.Err();
  const std::string ran = dir.path() + "/tmp/ran";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(ran).size() >= 8; })) << b.Err();
  EXPECT_EQ(ReadFile(ran).substr(0, 8), "old\nnew\n") << b.Err();
}

// The project as git sees it: .gitignore with a directory-only pattern and a
// negation. What git check-ignore says of each path is what frelvo does:
// an ignored directory is not watched (also one made while frelvo runs), an
// ignored file starts nothing, the configuration file always counts.
TEST(HabitsE2eTest, GitignoreFollowsGitCheckIgnore) {
  TempDir dir;
  const std::string top = dir.path();
  ASSERT_EQ(system(("git init -q '" + top + "'").c_str()), 0);
  dir.Write(".gitignore", "dist/\n*.log\n!keep.log\n.frelvo.toml\n");
  fs::create_directories(top + "/dist/assets");
  fs::create_directories(top + "/src/dist");
  dir.Write(".frelvo.toml", config(top, "true", "sleep 60", "gitignore = true\n"));
  struct Case {
    std::string path;
    bool ignored;
  } cases[] = {{"dist/index.html", true}, {"dist/assets/app.js", true}, {"src/dist/x.go", true},
               {"app.log", true},         {"keep.log", false},          {"src/main.go", false},
               {"main.go", false}};
  for (const auto& c : cases) {
    const int rc = system(("git -C '" + top + "' check-ignore -q '" + c.path + "'").c_str());
    ASSERT_EQ(rc == 0, c.ignored) << "git on " << c.path;
  }
  Background b({"run"}, top);
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText)) << b.Err();
  ASSERT_TRUE(WaitFor(
      [&] {
        dir.Write("probe.txt", "x");
        return b.WaitErr("modified file: ./probe.txt", 1, 200ms);
      },
      20s))
      << b.Err();
  fs::create_directories(top + "/build/dist");
  ASSERT_TRUE(b.WaitErr("added file: ./build")) << b.Err();
  for (const auto& c : cases) {
    dir.Write(c.path, "y");
  }
  dir.Write("build/dist/late.txt", "y");
  dir.Write(".frelvo.toml", config(top, "true", "sleep 60", "gitignore = true\n"));
  ASSERT_TRUE(b.WaitErr("modified file: ./.frelvo.toml")) << b.Err();
  const std::string err = b.Err();
  for (const auto& c : cases) {
    const std::string name =
        c.path.find('/') == std::string::npos ? "./" + c.path : top + "/" + c.path;
    EXPECT_EQ(Count(err, "modified file: " + name + "\n"), c.ignored ? 0 : 1) << c.path << "\n"
                                                                              << err;
  }
  EXPECT_EQ(Count(err, "build/dist"), 0) << err;
}

constexpr char kClear[] = "\x1b[H\x1b[2J";

// frelvo run in dir on a pseudo-terminal of its own; what it wrote there.
class OnTerminal {
 public:
  explicit OnTerminal(const std::string& dir) {
    std::string bin = FrelvoBin(), run = "run";
    char* argv[] = {bin.data(), run.data(), nullptr};
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(dir.c_str()) == 0) {
        setenv("PWD", dir.c_str(), 1);
        execv(bin.c_str(), argv);
      }
      _exit(127);
    }
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }
  // Everything written so far.
  const std::string& Screen() {
    char buf[4096];
    for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) {
      screen_.append(buf, static_cast<size_t>(n));
    }
    return screen_;
  }
  bool WaitScreen(const std::string& needle, int count = 1) {
    return WaitFor([&] { return Count(Screen(), needle) >= count; }, 20s);
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

// With clearScreen on a terminal, each cycle after the first starts with the
// screen cleared, right before the line of the change that started it;
// without the key, or with the output in a pipe, nothing is cleared.
TEST(HabitsE2eTest, ClearScreenOnlyOnATerminal) {
  for (const bool key : {true, false}) {
    TempDir dir;
    dir.Write(".frelvo.toml",
              config(dir.path(), "true", "sleep 60", key ? "clearScreen = true\n" : ""));
    OnTerminal term(dir.path());
    ASSERT_TRUE(term.WaitScreen(kRunningNoticeText)) << term.Screen();
    // The watches go in after the first cycle: writes until one is seen.
    ASSERT_TRUE(WaitFor(
        [&] {
          dir.Write("a.txt", "x");
          return Count(term.Screen(), kRunningNoticeText) >= 2;
        },
        20s))
        << term.Screen();
    dir.Write("b.txt", "y");
    ASSERT_TRUE(term.WaitScreen("modified file: ./b.txt")) << term.Screen();
    ASSERT_TRUE(term.WaitScreen(kRunningNoticeText, 3)) << term.Screen();
    const std::string screen = term.Screen();
    if (!key) {
      EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos) << screen;
      continue;
    }
    const size_t b = screen.find("modified file: ./b.txt");
    const size_t clear = screen.rfind(kClear, b);
    ASSERT_NE(clear, std::string::npos) << screen;
    // Only the time stamp stands between the clear and the line.
    EXPECT_LT(b - clear, sizeof kClear + 20) << screen;
    EXPECT_EQ(screen.find(kClear), screen.find("modified file:") - (b - clear)) << screen;
  }

  TempDir dir;
  dir.Write(".frelvo.toml", config(dir.path(), "true", "sleep 60", "clearScreen = true\n"));
  Background b({"run"}, dir.path());
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText)) << b.Err();
  ASSERT_TRUE(WaitFor(
      [&] {
        dir.Write("a.txt", "x");
        return Count(b.Out(), kRunningNoticeText) >= 2;
      },
      20s))
      << b.Err();
  EXPECT_EQ(b.Out().find("\x1b[2J"), std::string::npos) << b.Out();
}

}  // namespace
}  // namespace frelvo::e2e
