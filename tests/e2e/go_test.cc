// frelvo run with the real Go toolchain on a copy of the example project,
// configured by frelvo initconf.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

extern char** environ;

namespace frelvo::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The example sits beside tests/ in the source tree.
const fs::path kExample = fs::path(__FILE__).parent_path().parent_path().parent_path() / "example";

// The first build may have to compile the standard library into an empty cache.
constexpr seconds kFirstStart(120);
constexpr seconds kRebuild(60);

std::string findOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string rest = path ? path : "";
  for (size_t start = 0;;) {
    size_t end = rest.find(':', start);
    std::string dir = rest.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    if (end == std::string::npos) {
      return "";
    }
    start = end + 1;
  }
}

// A port that was free a moment ago; the example retries its listen anyway.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Polls the server until its answer holds want.
bool waitServes(int port, const std::string& want, seconds timeout = kRebuild) {
  return WaitFor([&] { return HttpGet(port).find(want) != std::string::npos; }, timeout,
                 std::chrono::milliseconds(50));
}

// An editor that saves in place by truncating the file and writing it anew.
void truncateAndWrite(const fs::path& file, const std::string& content) {
  int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// An editor (or a shell's >>) that appends: one write, so one notification.
void append(const fs::path& file, const std::string& text) {
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// The pid in the example's "hello: serving ..." line that shows text.
std::string servingPid(const std::string& out, const std::string& text) {
  std::smatch m;
  std::regex re("hello: serving \"" + text + "\" on http://[0-9.:]+ \\(pid ([0-9]+),");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

const char kGreeting[] = "Hello from the frelvo example!";

class GoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (findOnPath("go").empty()) {
      GTEST_FAIL() << "the Go toolchain (go) is not on PATH; scripts/deps.sh installs golang-go";
    }
    fs::copy(kExample, project_.path(), fs::copy_options::recursive);
    Result init = RunFrelvo({"initconf"}, project_.path());
    ASSERT_EQ(init.status, 0) << init.err;
    Prepare();
    port_ = freePort();
    std::vector<std::string> env = {
        "HELLO_ADDR=127.0.0.1:" + std::to_string(port_),
        // A cache shared by every run keeps builds fast; no module is fetched.
        "GOCACHE=/tmp/frelvo-e2e-gocache", "GOPATH=/tmp/frelvo-e2e-gopath", "GOPROXY=off",
        "GOFLAGS="};
    // go build renames its output into place when its work directory is on the
    // project's file system, which makes no write event. On another file system
    // (a tmpfs /tmp, say) it copies, and writes land in tmp/: test that case.
    struct stat shm, proj;
    if (stat("/dev/shm", &shm) == 0 && stat(project_.path().c_str(), &proj) == 0 &&
        shm.st_dev != proj.st_dev && access("/dev/shm", W_OK) == 0) {
      goTmp_.emplace("/dev/shm");
      env.push_back("GOTMPDIR=" + goTmp_->path());
    }
    frelvo_ = std::make_unique<Background>(std::vector<std::string>{"run"}, project_.path(), env);
    ASSERT_TRUE(frelvo_->WaitOut("hello: serving", 1, kFirstStart)) << "out:\n"
                                                                    << frelvo_->Out() << "err:\n"
                                                                    << frelvo_->Err();
    firstPid_ = servingPid(frelvo_->Out(), kGreeting);
    ASSERT_FALSE(firstPid_.empty()) << frelvo_->Out();
    // The watches go in after the first cycle, beside the program: a directory
    // made in the project (logged, no cycle) shows the project is watched.
    bool watched = false;
    for (int i = 0; i < 100 && !watched; ++i) {
      fs::create_directory(file(".watched"));
      watched = frelvo_->WaitErr("added file: ./.watched", 1, std::chrono::milliseconds(200));
      fs::remove(file(".watched"));
    }
    ASSERT_TRUE(watched) << diag();
  }

  void TearDown() override {
    frelvo_.reset();
    goTmp_.reset();
  }

  // Runs after initconf, before frelvo starts: fixtures add keys and files here.
  virtual void Prepare() {}

  // A save by truncating and writing gives one or two notifications (the
  // truncation and the write), one or two scans' changes: one or two cycles;
  // the last one serves the new text.
  void editRebuildsAndRestarts() {
    truncateAndWrite(file("main.go"), withGreeting("Hello after an edit!"));
    ASSERT_TRUE(frelvo_->WaitOut("hello: serving \"Hello after an edit!\"")) << diag();
    EXPECT_TRUE(waitServes(port_, "Hello after an edit!")) << diag();
    EXPECT_TRUE(frelvo_->WaitOut("hello: interrupt received, pid " + firstPid_ + " stopping"))
        << diag();
    EXPECT_NE(frelvo_->Out().find(StopText(std::stoi(firstPid_))), std::string::npos) << diag();
    EXPECT_GE(Count(frelvo_->Err(), "modified file: ./main.go"), 1) << diag();
  }

  // A package directory made while frelvo runs, with one file written in it.
  void addGreetPackage() {
    fs::create_directory(file("greet"));
    ASSERT_TRUE(frelvo_->WaitErr("added file: ./greet")) << diag();
    append(file("greet/greet.go"),
           "package greet\n\n// Text is the greeting of the new package.\n"
           "func Text() string { return \"Hello from a new package!\" }\n");
    ASSERT_TRUE(frelvo_->WaitErr("modified file: greet/greet.go")) << diag();
  }

  // main made to take its greeting from that package.
  void useGreetPackage() {
    std::string src = withGreeting("");
    src.replace(src.find("const greeting = \"\""), 19, "var greeting = greet.Text()");
    src.replace(src.find("\"os\"\n"), 5, "\"os\"\n\n\t\"example.com/hello/greet\"\n");
    truncateAndWrite(file("main.go"), src);
    ASSERT_TRUE(frelvo_->WaitOut("hello: serving \"Hello from a new package!\"")) << diag();
  }

  fs::path file(const std::string& name) const { return fs::path(project_.path()) / name; }
  std::string mainGo() const { return ReadFile(file("main.go")); }
  std::string withGreeting(const std::string& text) const {
    std::string src = mainGo();
    size_t at = src.find(kGreeting);
    EXPECT_NE(at, std::string::npos);
    return src.replace(at, sizeof kGreeting - 1, text);
  }
  std::string diag() const { return "out:\n" + frelvo_->Out() + "err:\n" + frelvo_->Err(); }

  TempDir project_;
  int port_ = 0;
  std::unique_ptr<Background> frelvo_;
  std::string firstPid_;
  std::optional<TempDir> goTmp_;
};

TEST_F(GoTest, FirstBuildStartsTheServer) {
  EXPECT_TRUE(waitServes(port_, kGreeting)) << diag();
  EXPECT_TRUE(fs::is_regular_file(file("tmp/tmp_bin")));
  std::string out = frelvo_->Out();
  EXPECT_EQ(Count(out, kRebuildingText), 1) << out;
  EXPECT_EQ(Count(out, "GracefulStop"), 0) << out;
  EXPECT_EQ(Count(out, kRunningNoticeText), 1) << out;
}

TEST_F(GoTest, EditRebuildsAndRestartsAfterInterruptingTheOldProgram) {
  editRebuildsAndRestarts();
}

// The same project watched by scanning every 100 ms instead of by inotify.
class GoPollTest : public GoTest {
 protected:
  void Prepare() override {
    std::ofstream(file(".frelvo.toml"), std::ios::app) << "poll = \"100ms\"\n";
  }
};

TEST_F(GoPollTest, EditRebuildsAndRestartsAfterInterruptingTheOldProgram) {
  editRebuildsAndRestarts();
}

TEST_F(GoPollTest, NewPackageDirectoryIsWatched) {
  ASSERT_NO_FATAL_FAILURE(addGreetPackage());
  ASSERT_NO_FATAL_FAILURE(useGreetPackage());
}

// One appended write: exactly one cycle. The build writes tmp/tmp_bin, and so
// may anything else, but tmp is excluded, so that starts no cycle: a later
// sentinel write is the next event the log shows, because events are taken in
// order.
TEST_F(GoTest, AppendRebuildsOnceAndTheBuildOutputStartsNoCycle) {
  append(file("main.go"), "\nfunc init() { fmt.Println(\"hello: appended init ran\") }\n");
  ASSERT_TRUE(frelvo_->WaitOut("hello: appended init ran")) << diag();
  ASSERT_TRUE(frelvo_->WaitOut(kRunningNoticeText, 2)) << diag();
  append(file("tmp/scratch.log"), "written by the program\n");

  append(file("notes.txt"), "sentinel\n");
  ASSERT_TRUE(frelvo_->WaitErr("modified file: ./notes.txt")) << diag();
  std::string err = frelvo_->Err();
  std::string before = err.substr(0, err.find("modified file: ./notes.txt"));
  std::regex lines(std::string(kTimeRe) + "modified file: ([^\n]*)\n");
  std::vector<std::string> modified;
  for (std::sregex_iterator it(before.begin(), before.end(), lines), end; it != end; ++it) {
    modified.push_back((*it)[1]);
  }
  EXPECT_EQ(modified, std::vector<std::string>{"./main.go"}) << err;
  EXPECT_EQ(err.find("tmp_bin"), std::string::npos) << err;
}

// A compile error keeps the old server; fixing it restarts with the new text.
TEST_F(GoTest, SyntaxErrorKeepsTheOldProgramAndTheFixRestarts) {
  std::string good = mainGo();
  append(file("main.go"), "\nfunc broken( {\n");
  ASSERT_TRUE(frelvo_->WaitErr("BuildCode failed: ")) << diag();
  std::string err = frelvo_->Err();
  std::regex failed(std::string(kTimeRe) +
                    "BuildCode failed: CombinedOutput failed: exit status 2; output: "
                    "# example.com/hello\n\\./main\\.go:[0-9]+:[0-9]+: syntax error: [^\n]+\n");
  EXPECT_TRUE(std::regex_search(err, failed)) << err;
  // The failed cycle printed only its first banner line; the server still answers.
  EXPECT_EQ(Count(frelvo_->Out(), kRebuildingText), 2) << diag();
  EXPECT_EQ(Count(frelvo_->Out(), "GracefulStop"), 0) << diag();
  EXPECT_TRUE(waitServes(port_, kGreeting, seconds(5))) << diag();
  EXPECT_EQ(Count(frelvo_->Out(), "hello: interrupt received"), 0) << diag();

  std::string fixed = good;
  fixed.replace(fixed.find(kGreeting), sizeof kGreeting - 1, "Hello after the fix!");
  truncateAndWrite(file("main.go"), fixed);
  ASSERT_TRUE(frelvo_->WaitOut("hello: serving \"Hello after the fix!\"")) << diag();
  EXPECT_TRUE(waitServes(port_, "Hello after the fix!")) << diag();
  EXPECT_TRUE(frelvo_->WaitOut("hello: interrupt received, pid " + firstPid_ + " stopping"))
      << diag();
}

// A package directory made while frelvo runs is watched: a write in it starts a
// cycle, and main can then use the package.
TEST_F(GoTest, NewPackageDirectoryIsWatched) {
  ASSERT_NO_FATAL_FAILURE(addGreetPackage());
  ASSERT_TRUE(frelvo_->WaitOut(kRunningNoticeText, 2)) << diag();
  ASSERT_NO_FATAL_FAILURE(useGreetPackage());
  EXPECT_TRUE(waitServes(port_, "Hello from a new package!")) << diag();
}

// Runs argv (looked up on PATH) to its end: its exit status, or -1.
int runToEnd(std::vector<std::string> argv) {
  std::vector<char*> cargv;
  for (auto& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names of the "modified file:" lines in err, in order.
std::vector<std::string> modifiedNames(const std::string& err) {
  std::vector<std::string> names;
  std::regex line(std::string(kTimeRe) + "modified file: ([^\n]*)\n");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// The example with keys added to the configuration that initconf wrote.
class GoKeysTest : public GoTest {
 protected:
  explicit GoKeysTest(std::string keys) : keys_(std::move(keys)) {}
  void Prepare() override { std::ofstream(file(".frelvo.toml"), std::ios::app) << keys_; }
  std::string keys_;
};

class GoAtomicSavesTest : public GoKeysTest {
 protected:
  GoAtomicSavesTest() : GoKeysTest("atomicSaves = true\n") {}
};

// sed -i writes a temporary file and renames it over main.go: with
// atomicSaves every one of ten such saves ends with its text served.
TEST_F(GoAtomicSavesTest, SedInPlaceRebuildsEverySave) {
  std::string current = kGreeting;
  int served = 0;
  for (int i = 1; i <= 10; ++i) {
    const std::string next = "Saved by sed " + std::to_string(i);
    ASSERT_EQ(runToEnd({"sed", "-i", "-e", "s/" + current + "/" + next + "/", file("main.go")}), 0);
    current = next;
    if (frelvo_->WaitOut("hello: serving \"" + next + "\"", 1, kRebuild)) {
      ++served;
    }
  }
  std::cout << "sed -i with atomicSaves: " << served << " of 10 saves served\n";
  EXPECT_EQ(served, 10) << diag();
  EXPECT_TRUE(waitServes(port_, current)) << diag();
  EXPECT_GE(Count(frelvo_->Err(), "modified file: ./main.go\n"), 10) << diag();
}

// A program that appends to a log in its project directory every 200 ms.
const char kLogWriter[] =
    "package main\n\nimport (\n\t\"os\"\n\t\"time\"\n)\n\n"
    "func init() {\n\tgo func() {\n\t\tfor {\n"
    "\t\t\tif f, err := os.OpenFile(\"app.log\", os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644); "
    "err == nil {\n\t\t\t\tf.WriteString(\"hello: a log line\\n\")\n\t\t\t\tf.Close()\n\t\t\t}\n"
    "\t\t\ttime.Sleep(200 * time.Millisecond)\n\t\t}\n\t}()\n}\n";

class GoLogWriterTest : public GoKeysTest {
 protected:
  GoLogWriterTest() : GoKeysTest("") {}
  explicit GoLogWriterTest(std::string keys) : GoKeysTest(std::move(keys)) {}
  void Prepare() override {
    GoKeysTest::Prepare();
    std::ofstream(file("logwriter.go")) << kLogWriter;
  }
};

class GoLogWriterExcludedTest : public GoLogWriterTest {
 protected:
  GoLogWriterExcludedTest() : GoLogWriterTest("excludeFile = [\"*.log\"]\n") {}
};

// Every log line is a write in the project: each one rebuilds and restarts
// the program, which writes the next one.
TEST_F(GoLogWriterTest, RebuildsForeverWithoutExcludeFile) {
  EXPECT_TRUE(frelvo_->WaitOut("hello: serving", 4, kRebuild)) << diag();
  EXPECT_GE(Count(frelvo_->Err(), "modified file: ./app.log\n"), 3) << diag();
}

// With the log excluded the same program runs on: three seconds of log
// lines, and no cycle beyond the first.
TEST_F(GoLogWriterExcludedTest, NeverRebuildsWithExcludeFile) {
  const size_t before = ReadFile(file("app.log")).size();
  std::this_thread::sleep_for(seconds(3));  // the point is that nothing happens meanwhile
  EXPECT_GE(ReadFile(file("app.log")).size(), before + 5 * sizeof "hello: a log line") << diag();
  EXPECT_EQ(Count(frelvo_->Out(), kRebuildingText), 1) << diag();
  EXPECT_EQ(Count(frelvo_->Err(), "modified file: "), 0) << diag();
}

class GoRecommendedTest : public GoKeysTest {
 protected:
  GoRecommendedTest()
      : GoKeysTest(
            "includeFile = [\"*.go\", \"go.mod\", \"go.sum\", \"*.html\", \"*.tmpl\", "
            "\"*.templ\"]\nexcludeFile = [\"*_test.go\"]\n") {}
};

// An editor's swap file, a test file and notes start nothing; the save of
// main.go that follows them is the one change the log shows.
TEST_F(GoRecommendedTest, SwapFileAndTestFileStartNothing) {
  append(file(".main.go.swp"), "b0VIM 9.0\n");
  append(file("main_test.go"), "package main\n");
  append(file("notes.txt"), "to do\n");
  append(file("main.go"), "\nfunc init() { fmt.Println(\"hello: saved after the swap file\") }\n");
  ASSERT_TRUE(frelvo_->WaitOut("hello: saved after the swap file")) << diag();
  EXPECT_EQ(modifiedNames(frelvo_->Err()), std::vector<std::string>{"./main.go"}) << diag();
  EXPECT_EQ(Count(frelvo_->Out(), kRebuildingText), 2) << diag();
}

// A generator as a preBuild command: it rewrites zz_gen.go on every run,
// the same bytes with a new modification time, and fails while gen/fail.txt
// exists.
const char kGenerator[] =
    "package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n\n"
    "func main() {\n"
    "\tif _, err := os.Stat(\"gen/fail.txt\"); err == nil {\n"
    "\t\tfmt.Println(\"gen: told to fail\")\n\t\tos.Exit(3)\n\t}\n"
    "\tsrc := \"package main\\n\\n// Written by go run ./gen before every build.\\n"
    "const generated = \\\"gen\\\"\\n\"\n"
    "\tif err := os.WriteFile(\"zz_gen.go\", []byte(src), 0o644); err != nil {\n"
    "\t\tfmt.Println(err)\n\t\tos.Exit(1)\n\t}\n}\n";

class GoPreBuildTest : public GoKeysTest {
 protected:
  GoPreBuildTest() : GoPreBuildTest("") {}
  explicit GoPreBuildTest(const std::string& more)
      : GoKeysTest("preBuild = [\"go run ./gen\"]\n" + more) {}
  void Prepare() override {
    GoKeysTest::Prepare();
    fs::create_directory(file("gen"));
    std::ofstream(file("gen/main.go")) << kGenerator;
  }

  // Each save is one generator run and one build: the generator's writes
  // start nothing and get no line. A sentinel write after the saves is the
  // next change the log shows, since changes are taken in order.
  void oneBuildPerSave() {
    const std::string original = mainGo();
    for (int i = 1; i <= 3; ++i) {
      const std::string text = "Generated save " + std::to_string(i);
      std::string src = original;
      truncateAndWrite(file("main.go"),
                       src.replace(src.find(kGreeting), sizeof kGreeting - 1, text));
      ASSERT_TRUE(frelvo_->WaitOut("hello: serving \"" + text + "\"")) << diag();
      ASSERT_TRUE(frelvo_->WaitOut(kRunningNoticeText, i + 1)) << diag();
    }
    append(file("notes.txt"), "sentinel\n");
    ASSERT_TRUE(frelvo_->WaitErr("modified file: ./notes.txt")) << diag();
    ASSERT_TRUE(frelvo_->WaitOut(kRebuildingText, 5)) << diag();
    std::string err = frelvo_->Err();
    EXPECT_EQ(err.find("zz_gen.go"), std::string::npos) << diag();
    std::vector<std::string> names = modifiedNames(err);
    ASSERT_FALSE(names.empty()) << diag();
    EXPECT_EQ(names.back(), "./notes.txt") << diag();
    // A truncating save may count as two changes, which coalesce folds.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      EXPECT_EQ(names[i], "./main.go") << diag();
    }
    EXPECT_EQ(Count(frelvo_->Out(), kRebuildingText),
              1 + static_cast<int>(names.size()) - Count(err, "superseded"))
        << diag();
  }
};

TEST_F(GoPreBuildTest, GeneratorRewritingItsOutputGivesOneBuildPerSave) {
  oneBuildPerSave();
}

class GoPreBuildPollTest : public GoPreBuildTest {
 protected:
  GoPreBuildPollTest() : GoPreBuildTest("poll = \"100ms\"\n") {}
};

TEST_F(GoPreBuildPollTest, GeneratorRewritingItsOutputGivesOneBuildPerSave) {
  oneBuildPerSave();
}

class GoPreBuildCoalesceTest : public GoPreBuildTest {
 protected:
  GoPreBuildCoalesceTest() : GoPreBuildTest("coalesce = true\n") {}
};

TEST_F(GoPreBuildCoalesceTest, GeneratorRewritingItsOutputGivesOneBuildPerSave) {
  oneBuildPerSave();
}

// A failing generator ends the cycle as a failed build does: its line
// names the command and carries its output, and the old program serves on.
TEST_F(GoPreBuildTest, FailingGeneratorKeepsTheOldProgram) {
  append(file("gen/fail.txt"), "fail\n");
  ASSERT_TRUE(frelvo_->WaitErr("preBuild ")) << diag();
  std::regex failed(std::string(kTimeRe) +
                    "preBuild \"go run \\./gen\" failed: CombinedOutput failed: exit status 1; "
                    "output: gen: told to fail\nexit status 3\n\n");
  EXPECT_TRUE(std::regex_search(frelvo_->Err(), failed)) << diag();
  EXPECT_EQ(Count(frelvo_->Err(), "BuildCode failed"), 0) << diag();
  EXPECT_EQ(Count(frelvo_->Out(), kBuiltText), 1) << diag();
  EXPECT_TRUE(waitServes(port_, kGreeting, seconds(5))) << diag();
  EXPECT_EQ(Count(frelvo_->Out(), "hello: interrupt received"), 0) << diag();
}

class GoRestartFileTest : public GoKeysTest {
 protected:
  GoRestartFileTest() : GoKeysTest("restartFile = [\"templates/*.html\"]\n") {}
};

// The page template is parsed at start-up: its save restarts the program,
// which serves the new page, and builds nothing.
TEST_F(GoRestartFileTest, TemplateSaveRestartsWithoutABuild) {
  std::string page = ReadFile(file("templates/page.html"));
  page.replace(page.find("<p>built"), 8, "<p>restarted, built");
  truncateAndWrite(file("templates/page.html"), page);
  ASSERT_TRUE(frelvo_->WaitOut("hello: interrupt received, pid " + firstPid_ + " stopping"))
      << diag();
  ASSERT_TRUE(frelvo_->WaitOut(kRunningNoticeText, 2)) << diag();
  EXPECT_TRUE(WaitFor(
      [&] { return HttpGet(port_, "text/html").find("restarted, built") != std::string::npos; },
      seconds(10), std::chrono::milliseconds(50)))
      << diag();
  std::string out = frelvo_->Out();
  EXPECT_EQ(Count(out, kRebuildingText), 1) << diag();
  EXPECT_EQ(Count(out, kBuiltText), 1) << diag();
  EXPECT_GE(Count(out, "( Start restarting )"), 1) << diag();
  EXPECT_GE(Count(frelvo_->Err(), "modified file: " + file("templates").string() + "/page.html"), 1)
      << diag();
}

class CoalesceGoTest : public GoKeysTest {
 protected:
  CoalesceGoTest() : GoKeysTest("coalesce = true\n") {}
};

// 50 new files written at once, the greeting changed with them: the build the
// first write started is ended, one more build runs, and the server restarts
// once, with the final sources.
TEST_F(CoalesceGoTest, BurstOfFiftyFilesIsOneRestart) {
  for (int i = 0; i < 50; ++i) {
    append(file("gen" + std::to_string(i) + ".go"), "package main\n\nfunc gen" + std::to_string(i) +
                                                        "() int { return " + std::to_string(i) +
                                                        " }\n");
  }
  truncateAndWrite(file("main.go"), withGreeting("Hello after a burst!"));
  ASSERT_TRUE(frelvo_->WaitOut("hello: serving \"Hello after a burst!\"")) << diag();
  EXPECT_TRUE(waitServes(port_, "Hello after a burst!")) << diag();
  // The program may greet before the tool's own notice of its start is out.
  EXPECT_TRUE(WaitFor([&] { return Count(frelvo_->Out(), kRunningNoticeText) >= 2; })) << diag();
  std::string out = frelvo_->Out(), err = frelvo_->Err();
  int builds = Count(out, kRebuildingText) - 1;
  EXPECT_GE(builds, 1) << diag();
  EXPECT_LE(builds, 2) << diag();
  EXPECT_EQ(Count(out, "GracefulStop"), 1) << diag();
  EXPECT_EQ(Count(out, kRunningNoticeText), 2) << diag();
  EXPECT_EQ(Count(err, "BuildCode failed"), 0) << diag();
  EXPECT_EQ(Count(err, "build superseded by newer changes"), builds - 1) << diag();
  for (int i = 0; i < 50; ++i) {
    EXPECT_GE(Count(err, "modified file: ./gen" + std::to_string(i) + ".go\n"), 1) << i;
  }
}

class GoRemovalsTest : public GoKeysTest {
 protected:
  GoRemovalsTest() : GoKeysTest("removals = true\n") {}
  void Prepare() override {
    GoKeysTest::Prepare();
    ASSERT_EQ(runToEnd({"git", "-C", project_.path(), "init", "-q"}), 0);
    ASSERT_EQ(runToEnd({"git", "-C", project_.path(), "add", "."}), 0);
    ASSERT_EQ(runToEnd({"git", "-C", project_.path(), "-c", "user.name=t", "-c",
                        "user.email=t@example.com", "commit", "-qm", "example"}),
              0);
  }
  void gitRmOfANeededFileShowsTheBuildError();
};

// git rm of the package main needs: the removal is logged, the build fails
// and says why, and the old server keeps running; git checkout brings the
// file back and the next build succeeds.
void GoRemovalsTest::gitRmOfANeededFileShowsTheBuildError() {
  ASSERT_EQ(runToEnd({"git", "-C", project_.path(), "rm", "-q", "serve/serve.go"}), 0);
  ASSERT_TRUE(frelvo_->WaitErr("BuildCode failed: ")) << diag();
  std::string err = frelvo_->Err();
  EXPECT_NE(err.find("removed file: " + file("serve/serve.go").string() + "\n"), std::string::npos)
      << diag();
  EXPECT_NE(err.find("example.com/hello/serve"), std::string::npos) << diag();
  EXPECT_TRUE(waitServes(port_, kGreeting, seconds(5))) << diag();

  ASSERT_EQ(runToEnd({"git", "-C", project_.path(), "checkout", "HEAD", "--", "serve"}), 0);
  ASSERT_TRUE(frelvo_->WaitOut(kRunningNoticeText, 2)) << diag();
  EXPECT_TRUE(frelvo_->WaitOut("hello: interrupt received, pid " + firstPid_ + " stopping"))
      << diag();
}

TEST_F(GoRemovalsTest, GitRmOfANeededFileShowsTheBuildError) {
  gitRmOfANeededFileShowsTheBuildError();
}

// A scan names the removed file as inotify does.
class GoRemovalsPollTest : public GoRemovalsTest {
 protected:
  void Prepare() override {
    keys_ += "poll = \"100ms\"\n";
    GoRemovalsTest::Prepare();
  }
};

TEST_F(GoRemovalsPollTest, GitRmOfANeededFileShowsTheBuildError) {
  gitRmOfANeededFileShowsTheBuildError();
}

class GoRemovalsCoalesceTest : public GoRemovalsTest {
 protected:
  void Prepare() override {
    keys_ += "coalesce = true\n";
    for (int i = 0; i < 30; ++i) {
      append(file("gen" + std::to_string(i) + ".go"),
             "package main\n\nfunc gen" + std::to_string(i) + "() {}\n");
    }
    GoRemovalsTest::Prepare();
    // A branch without them, with 20 others and another greeting, left again
    // before frelvo starts.
    git({"checkout", "-q", "-b", "next"});
    git({"rm", "-q", "gen*.go"});
    for (int i = 0; i < 20; ++i) {
      append(file("more" + std::to_string(i) + ".go"),
             "package main\n\nfunc more" + std::to_string(i) + "() {}\n");
    }
    truncateAndWrite(file("main.go"), withGreeting(kNext));
    git({"add", "."});
    git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "next"});
    git({"checkout", "-q", "-"});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", project_.path()});
    ASSERT_EQ(runToEnd(args), 0) << args[3];
  }
  static constexpr char kNext[] = "Hello from the next branch!";
};

// Checkouts back and forth, each deleting 20 or 30 files and writing the
// others and main.go: every removal is logged, and each checkout is one
// build and one restart, from the final sources.
TEST_F(GoRemovalsCoalesceTest, CheckoutThatDeletesManyFilesIsOneBuild) {
  constexpr int kRounds = 6;
  for (int round = 1; round <= kRounds; ++round) {
    const bool toNext = round % 2 == 1;
    git({"checkout", "-q", toNext ? "next" : "-"});
    const std::string greeting = toNext ? kNext : kGreeting;
    ASSERT_TRUE(frelvo_->WaitOut("hello: serving \"" + greeting + "\"",
                                 toNext ? (round + 1) / 2 : 1 + round / 2))
        << round << diag();
    const std::string out = frelvo_->Out();
    EXPECT_EQ(Count(out, kRebuildingText) - 1, round) << "builds after round " << round << diag();
    EXPECT_EQ(Count(out, "GracefulStop"), round) << diag();
  }
  // The loop has taken every change of the last checkout.
  fs::create_directory(file(".after"));
  ASSERT_TRUE(frelvo_->WaitErr("added file: ./.after")) << diag();
  const std::string out = frelvo_->Out(), err = frelvo_->Err();
  EXPECT_EQ(Count(out, kRebuildingText) - 1, kRounds) << diag();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Count(err, "removed file: ./gen" + std::to_string(i) + ".go\n"), kRounds / 2) << i;
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Count(err, "removed file: ./more" + std::to_string(i) + ".go\n"), kRounds / 2) << i;
  }
  EXPECT_EQ(Count(err, "BuildCode failed"), 0) << diag();
  EXPECT_EQ(Count(err, "build superseded by newer changes"), 0) << diag();
}

// A Go program that panics at start-up, under each value of programExit.
const char kPanics[] = "package main\n\nfunc main() { panic(\"hello: cannot start\") }\n";

std::unique_ptr<Background> startPanicking(const TempDir& project, const std::string& key) {
  fs::copy(kExample, project.path(), fs::copy_options::recursive);
  EXPECT_EQ(RunFrelvo({"initconf"}, project.path()).status, 0);
  std::ofstream(project.path() + "/.frelvo.toml", std::ios::app) << key;
  std::ofstream(project.path() + "/main.go", std::ios::trunc) << kPanics;
  return std::make_unique<Background>(
      std::vector<std::string>{"run"}, project.path(),
      std::vector<std::string>{"GOCACHE=/tmp/frelvo-e2e-gocache", "GOPATH=/tmp/frelvo-e2e-gopath",
                               "GOPROXY=off", "GOFLAGS="});
}

// "report": one line with the panic's exit status, and no start again.
TEST(GoProgramExitTest, ReportLogsThePanicsExit) {
  if (findOnPath("go").empty()) {
    GTEST_FAIL() << "the Go toolchain (go) is not on PATH; scripts/deps.sh installs golang-go";
  }
  TempDir project;
  auto b = startPanicking(project, "programExit = \"report\"\n");
  ASSERT_TRUE(b->WaitErr(" ended: exit status 2\n", 1, kFirstStart)) << b->Out() << b->Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // no start again may come
  const std::string err = b->Err();
  std::regex line(std::string(kTimeRe) + "pid [0-9]+ ended: exit status 2\n");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  EXPECT_EQ(Count(err, " ended: "), 1) << err;
  EXPECT_EQ(Count(b->Out(), kRunningNoticeText), 1) << b->Out();
  EXPECT_NE(err.find("hello: cannot start"), std::string::npos) << err;  // the program's own panic
}

// "restart": started again after 1 s, 2 s and 4 s while each start panics at
// once; the waits seen are printed. A save rebuilds at once, mid-wait.
TEST(GoProgramExitTest, RestartWaitsLongerWhileTheProgramKeepsCrashing) {
  if (findOnPath("go").empty()) {
    GTEST_FAIL() << "the Go toolchain (go) is not on PATH; scripts/deps.sh installs golang-go";
  }
  TempDir project;
  auto b = startPanicking(project, "programExit = \"restart\"\n");
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> starts;
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(b->WaitOut(kRunningNoticeText, n, n == 1 ? kFirstStart : seconds(10)))
        << b->Out() << b->Err();
    starts.push_back(Clock::now());
  }
  const std::string err = b->Err();
  for (const char* wait : {"1s", "2s", "4s"}) {
    EXPECT_NE(err.find(std::string("ended: exit status 2; starting it again in ") + wait + "\n"),
              std::string::npos)
        << wait << "\n"
        << err;
  }
  std::cout << "crash loop, seconds between starts:";
  for (size_t i = 1; i < starts.size(); ++i) {
    const double gap = std::chrono::duration<double>(starts[i] - starts[i - 1]).count();
    std::cout << " " << gap;
    const double want = 1 << (i - 1);
    EXPECT_GE(gap, want * 0.9) << i;
    EXPECT_LT(gap, want + 1.5) << i;
  }
  std::cout << "\n";
  // Now waiting 8 s: a fix saved meanwhile builds and starts at once.
  ASSERT_TRUE(b->WaitErr("starting it again in 8s")) << b->Err();
  const auto saved = Clock::now();
  std::ofstream(project.path() + "/main.go", std::ios::trunc)
      << "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hello: fixed\"); "
         "select {} }\n";
  ASSERT_TRUE(b->WaitOut("hello: fixed", 1, kRebuild)) << b->Out() << b->Err();
  EXPECT_LT(Clock::now() - saved, seconds(7)) << b->Err();
  // The fixed program runs on, and no start again follows it.
  std::this_thread::sleep_for(seconds(1));
  const std::string out = b->Out();
  EXPECT_EQ(out.find("( Start restarting )", out.find("hello: fixed")), std::string::npos) << out;
}

// The example built and started through a shell: the build line generates a
// file before it builds, the run line sets the program's address itself.
class GoShellTest : public GoTest {
 protected:
  void Prepare() override {
    shellPort_ = freePort();
    std::string conf = ReadFile(file(".frelvo.toml"));
    conf.replace(conf.find("buildcmd = "), sizeof "buildcmd = \"go build -o tmp/tmp_bin\"" - 1,
                 "buildcmd = \"mkdir -p tmp && echo generated > tmp/gen.txt && go build -o "
                 "tmp/tmp_bin\"");
    conf.replace(
        conf.find("runcmd = "), sizeof "runcmd = \"tmp/tmp_bin\"" - 1,
        "runcmd = \"HELLO_ADDR=127.0.0.1:" + std::to_string(shellPort_) + " tmp/tmp_bin\"");
    testing::WriteFile(file(".frelvo.toml"), conf + "shell = \"sh\"\n");
  }
  int shellPort_ = 0;
};

// && and VAR=value work; the program runs under the shell, yet the stop
// reaches it, and after a restart and after Ctrl+C no process of an old line
// is left.
TEST_F(GoShellTest, LineRunsInTheShellAndNothingIsLeftBehind) {
  EXPECT_EQ(ReadFile(file("tmp/gen.txt")), "generated\n");
  ASSERT_TRUE(waitServes(shellPort_, kGreeting)) << diag();
  const int program = std::stoi(firstPid_);
  std::optional<ProcStat> stat = ReadProcStat(program);
  ASSERT_TRUE(stat) << program;
  const int shell = stat->ppid;
  ASSERT_NE(shell, frelvo_->pid()) << "the program is expected to be the shell's child";

  truncateAndWrite(file("main.go"), withGreeting("Hello after an edit!"));
  ASSERT_TRUE(waitServes(shellPort_, "Hello after an edit!")) << diag();
  EXPECT_TRUE(frelvo_->WaitOut("hello: interrupt received, pid " + firstPid_ + " stopping"))
      << diag();
  EXPECT_NE(frelvo_->Out().find(StopText(shell)), std::string::npos) << diag();
  EXPECT_TRUE(WaitFor([&] { return !Alive(program) && !Alive(shell); }, seconds(10))) << diag();

  const int second = std::stoi(servingPid(frelvo_->Out(), "Hello after an edit!"));
  const int secondShell = ReadProcStat(second).value_or(ProcStat{}).ppid;
  ASSERT_GT(secondShell, 0);
  frelvo_->SignalGroup(SIGINT);
  EXPECT_GE(frelvo_->Wait(), 0);
  EXPECT_TRUE(WaitFor([&] { return !Alive(second) && !Alive(secondShell); }, seconds(10)))
      << diag();
}

}  // namespace
}  // namespace frelvo::e2e
