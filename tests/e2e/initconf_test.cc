// frelvo initconf: the exact file, the names it leaves alone, and every way it can fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/harness.h"

extern char** environ;

namespace frelvo::e2e {
namespace {

namespace fs = std::filesystem;

std::string defaultConfig(const std::string& escapedDir) {
  return "buildcmd = \"go build -o tmp/tmp_bin\"\n"
         "excludedir = [\".git\", \"tmp\", \"docs\", \"vendor\"]\n"
         "projectdir = \"" +
         escapedDir +
         "\"\n"
         "runcmd = \"tmp/tmp_bin\"\n";
}

// Sets the file-creation mask for the lifetime of the object; children inherit it.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(InitconfTest, WritesTheDefaultFile) {
  for (mode_t mask : {022, 077}) {
    Umask um(mask);
    TempDir dir;
    Result r = RunFrelvo({"initconf"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(MaskTimes(r.err), "TS create config file: .frelvo.toml\n");
    EXPECT_EQ(ReadFile(dir.path() + "/.frelvo.toml"), defaultConfig(dir.path()));
    EXPECT_EQ(lstatOf(dir.path() + "/.frelvo.toml").st_mode & 07777, 0644 & ~mask) << mask;
  }
}

TEST(InitconfTest, EscapesTheProjectDirectory) {
  TempDir base;
  const std::string name = "a \"q\" b\\s\tt é 中\x01\x7f";
  fs::create_directory(base.path() + "/" + name);
  const std::string dir = base.path() + "/" + name;
  Result r = RunFrelvo({"initconf"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir + "/.frelvo.toml"),
            defaultConfig(base.path() + "/a \\\"q\\\" b\\\\s\\tt é 中\\u0001\\u007F"));
}

TEST(InitconfTest, ProjectDirectoryAsDetermined) {
  // PWD reached through a link, with a trailing "/.": written as it stands,
  // while the file goes to the cleaned path.
  TempDir real, links;
  fs::create_directory_symlink(real.path(), links.path() + "/via");
  const std::string pwd = links.path() + "/via/.";
  Result r = RunFrelvo({"initconf"}, real.path(), {"PWD=" + pwd});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(real.path() + "/.frelvo.toml"), defaultConfig(pwd));
}

TEST(InitconfTest, SecondRunTouchesNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/.frelvo.toml";
  ASSERT_EQ(RunFrelvo({"initconf"}, dir.path()).status, 0);
  dir.Write(".frelvo.toml", "buildCmd = \"mine\"\n", 0600);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  struct stat before = lstatOf(path);

  Result r = RunFrelvo({"initconf"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  struct stat after = lstatOf(path);
  EXPECT_EQ(ReadFile(path), "buildCmd = \"mine\"\n");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST(InitconfTest, LeavesOtherThingsOfThatNameAlone) {
  TempDir asDir, asDangling, asLink, elsewhere;
  fs::create_directory(asDir.path() + "/.frelvo.toml");
  fs::create_symlink(elsewhere.path() + "/missing", asDangling.path() + "/.frelvo.toml");
  elsewhere.Write("target", "other\n");
  fs::create_symlink(elsewhere.path() + "/target", asLink.path() + "/.frelvo.toml");
  for (const TempDir* dir : {&asDir, &asDangling, &asLink}) {
    Result r = RunFrelvo({"initconf"}, dir->path());
    EXPECT_EQ(r.status, 0) << dir->path();
    EXPECT_EQ(r.out + r.err, "") << dir->path();
  }
  EXPECT_TRUE(fs::is_empty(asDir.path() + "/.frelvo.toml"));
  EXPECT_FALSE(fs::exists(elsewhere.path() + "/missing"));
  EXPECT_EQ(ReadFile(elsewhere.path() + "/target"), "other\n");
}

TEST(InitconfTest, WritesTomlBesideAJsonCandidate) {
  TempDir dir;
  dir.Write(".frelvo.json", "buildCmd = \"json\"\n");
  Result r = RunFrelvo({"initconf"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir.path() + "/.frelvo.toml"), defaultConfig(dir.path()));
}

TEST(InitconfTest, StatusOfTheNameUnreadable) {
  // A working directory path just short of the limit, spelt through links to
  // ".", leaves no room for the file's name.
  TempDir dir;
  const std::string longName(250, 'l');
  fs::create_directory_symlink(".", dir.path() + "/" + longName);
  std::string pwd = dir.path();
  while (pwd.size() + 1 + longName.size() < 4090) {
    pwd += "/" + longName;
  }
  const std::string shortName(4090 - pwd.size() - 1, 's');
  fs::create_directory_symlink(".", dir.path() + "/" + shortName);
  pwd += "/" + shortName;
  ASSERT_EQ(pwd.size(), 4090u);

  Result r = RunFrelvo({"initconf"}, dir.path(), {"PWD=" + pwd});
  const std::string lstatErr = "lstat " + pwd + "/.frelvo.toml: file name too long";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(r.err), "TS Lstat failed: " + lstatErr +
                                  "\nTS InitConf failed: Lstat failed: " + lstatErr + "\n");
  EXPECT_FALSE(fs::exists(dir.path() + "/.frelvo.toml"));
}

// Runs script with sh; $FRELVO names the binary, $D the directory and $L a
// directory for the outputs. Returns sh's exit status.
int runShell(const std::string& script, const std::string& d, const std::string& l) {
  std::vector<std::string> env = {"FRELVO=" + FrelvoBin(), "D=" + d, "L=" + l,
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Exit status of the script when the machine cannot set up the case.
constexpr int kNoSetup = 77;

// frelvo initconf in $D, its outputs in $L, with $D's listing after it.
const std::string kInitconf =
    "cd \"$D\" || exit 77; \"$FRELVO\" initconf >\"$L/out\" 2>\"$L/err\"; echo $? >\"$L/status\"; "
    "ls -A >\"$L/ls\"";

TEST(InitconfTest, ReadOnlyDirectoryFails) {
  TempDir dir, logs;
  int rc = runShell(
      "unshare -m --propagation private sh -c 'mount --bind \"$D\" \"$D\" && "
      "mount -o remount,bind,ro \"$D\" || exit 77; " +
          kInitconf + "'",
      dir.path(), logs.path());
  if (rc == kNoSetup) {
    GTEST_SKIP() << "no private mount namespace with a read-only bind mount on this machine";
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(logs.path() + "/status"), "1\n");
  EXPECT_EQ(MaskTimes(ReadFile(logs.path() + "/err")),
            "TS create config file: .frelvo.toml\nTS InitConf failed: open " + dir.path() +
                "/.frelvo.toml: read-only file system\n");
  EXPECT_EQ(ReadFile(logs.path() + "/out"), "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(InitconfTest, FullDiskFailsAndLeavesNothing) {
  TempDir dir, logs;
  int rc = runShell(
      "unshare -m --propagation private sh -c 'mount -t tmpfs -o size=16k tmpfs \"$D\" || exit "
      "77; head -c 1M /dev/zero >\"$D/fill\" 2>/dev/null; " +
          kInitconf + "'",
      dir.path(), logs.path());
  if (rc == kNoSetup) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs on this machine";
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(logs.path() + "/status"), "1\n");
  EXPECT_EQ(MaskTimes(ReadFile(logs.path() + "/err")),
            "TS create config file: .frelvo.toml\nTS InitConf failed: write " + dir.path() +
                "/.frelvo.toml: no space left on device\n");
  EXPECT_EQ(ReadFile(logs.path() + "/ls"), "fill\n");
}

TEST(InitconfTest, UnwritableDirectoryFails) {
  TempDir dir, logs;
  if (geteuid() != 0) {
    chmod(dir.path().c_str(), 0555);
    Result r = RunFrelvo({"initconf"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(MaskTimes(r.err), "TS create config file: .frelvo.toml\nTS InitConf failed: open " +
                                    dir.path() + "/.frelvo.toml: permission denied\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    return;
  }
  // Root writes anywhere: drop to an ordinary user for the run.
  chmod(dir.path().c_str(), 0755);
  chmod(logs.path().c_str(), 0777);
  int rc = runShell(
      "command -v setpriv >/dev/null || exit 77; cd \"$D\" || exit 77; "
      "setpriv --reuid=65534 --regid=65534 --clear-groups \"$FRELVO\" initconf >\"$L/out\" "
      "2>\"$L/err\"; echo $? >\"$L/status\"",
      dir.path(), logs.path());
  if (rc == kNoSetup) {
    GTEST_SKIP() << "setpriv is not installed, so the test cannot drop root's privileges";
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(logs.path() + "/status"), "1\n");
  EXPECT_EQ(MaskTimes(ReadFile(logs.path() + "/err")),
            "TS create config file: .frelvo.toml\nTS InitConf failed: open " + dir.path() +
                "/.frelvo.toml: permission denied\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(InitconfTest, WorkingDirectoryGone) {
  TempDir base, logs;
  const std::string gone = base.path() + "/gone";
  fs::create_directory(gone);
  int rc = runShell(
      "cd \"$D\" && rmdir \"$D\" || exit 77; \"$FRELVO\" initconf >\"$L/out\" "
      "2>\"$L/err\"; echo $? >\"$L/status\"",
      gone, logs.path());
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(logs.path() + "/status"), "1\n");
  EXPECT_EQ(
      MaskTimes(ReadFile(logs.path() + "/out")),
      "ERROR TS Couldn't discover absolute path\nERROR TS getwd: no such file or directory\n");
  EXPECT_EQ(MaskTimes(ReadFile(logs.path() + "/err")),
            "TS get configfile abs path failed:getwd: no such file or directory\n"
            "TS create config file: .frelvo.toml\n"
            "TS InitConf failed: Getwd faied: getwd: no such file or directory\n");
}

}  // namespace
}  // namespace frelvo::e2e
