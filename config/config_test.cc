// The accessor: fresh reads, the four keys, and the fatal message after every kind of failure.
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/log.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using testing::InChild;
using testing::MaskTimes;
using testing::ScopedCwd;
using Outcome = frelvo::testing::ChildOutcome;
using testing::TempDir;

const std::string kHint =
    "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";

// Runs fn in a child whose working directory is dir, with PWD naming it.
Outcome inDir(const std::string& dir, const std::function<void()>& fn) {
  return InChild([&] {
    ScopedCwd cwd(dir);
    fn();
  });
}

// A child that calls GetBuildCmd in dir and prints its result.
Outcome buildCmdIn(const std::string& dir) {
  return inDir(dir, [] { platform::WriteAll(STDOUT_FILENO, FileSettings().GetBuildCmd()); });
}

TEST(ConfigTest, FourKeys) {
  TempDir dir;
  dir.Write(".frelvo.toml",
            "BuildCmd = \"go build -o tmp/tmp_bin\"\nruncmd = \"tmp/tmp_bin -port 80\"\n"
            "PROJECTDIR = \"/home/u/proj\"\nexcludeDir = [\".git\", \"tmp\"]\n[tool]\nbuildCmd = "
            "\"no\"\n");
  Outcome child = inDir(dir.path(), [] {
    FileSettings conf;
    std::string out = conf.GetBuildCmd() + "|" + conf.GetRunCmd() + "|" + conf.GetProjectDir();
    for (const std::string& name : conf.GetExcludeDirs()) {
      out += "|" + name;
    }
    platform::WriteAll(STDOUT_FILENO, out);
  });
  EXPECT_EQ(child.out, "go build -o tmp/tmp_bin|tmp/tmp_bin -port 80|/home/u/proj|.git|tmp");
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.status, 0);
}

TEST(ConfigTest, MissingKeysReadEmpty) {
  TempDir dir;
  dir.Write(".frelvo.toml", "# nothing here\n");
  Outcome child = inDir(dir.path(), [] {
    FileSettings conf;
    platform::WriteAll(STDOUT_FILENO, conf.GetRunCmd() + "|" + conf.GetProjectDir() + "|" +
                                          std::to_string(conf.GetExcludeDirs().size()));
  });
  EXPECT_EQ(child.out, "||0");
  EXPECT_EQ(child.status, 0);
}

TEST(ConfigTest, EveryCallReadsTheFileAgain) {
  TempDir dir;
  dir.Write(".frelvo.toml", "buildCmd = \"one\"\nrunCmd = \"r\"\n");
  Outcome child = inDir(dir.path(), [&] {
    FileSettings conf;
    std::string out = conf.GetBuildCmd();
    dir.Write(".frelvo.toml", "buildCmd = \"two\"\n");
    out += "|" + conf.GetBuildCmd() + "|" + conf.GetRunCmd();
    // A better candidate that appears is found at the next call.
    dir.Write(".frelvo.json", "buildCmd = \"json\"\n");
    out += "|" + conf.GetBuildCmd();
    platform::WriteAll(STDOUT_FILENO, out + "\n");
    dir.Write(".frelvo.json", "buildCmd = [\n");
    conf.GetBuildCmd();
  });
  EXPECT_EQ(child.out, "one|two||json\n");
  EXPECT_EQ(MaskTimes(child.err),
            "TS ReadConfig failed: While parsing config: (1, 14): Error while parsing array: "
            "encountered end-of-file" +
                kHint);
  EXPECT_EQ(child.status, 1);
}

TEST(ConfigTest, OneInstanceServesThreadsAtOnce) {
  TempDir dir;
  dir.Write(".frelvo.toml", "buildCmd = \"make\"\nexcludeDir = [\"tmp\"]\n");
  Outcome child = inDir(dir.path(), [] {
    // The loop thread reads the commands while registration reads the exclusions.
    FileSettings conf;
    bool loopSame = true, registrationSame = true;
    std::thread loop([&] {
      for (int i = 0; i < 200; ++i) {
        loopSame = loopSame && conf.GetBuildCmd() == "make";
      }
    });
    for (int i = 0; i < 200; ++i) {
      registrationSame =
          registrationSame && conf.GetExcludeDirs() == std::vector<std::string>{"tmp"};
    }
    loop.join();
    platform::WriteAll(STDOUT_FILENO, loopSame && registrationSame ? "same" : "differed");
  });
  EXPECT_EQ(child.out, "same");
  EXPECT_EQ(child.status, 0) << child.err;
}

TEST(ConfigTest, FatalMessageForEachFailure) {
  TempDir missing, dup, unreadable;
  dup.Write(".frelvo.toml", "buildCmd = \"a\"\nrunCmd = \"b\"\nbuildCmd = \"c\"\n");
  std::filesystem::create_symlink("/proc/self/mem", unreadable / ".frelvo");
  struct Row {
    const TempDir& dir;
    std::string error;
  };
  const Row rows[] = {
      {missing, "Config File \".frelvo\" Not Found in \"[" + missing.path() + "]\""},
      {dup,
       "While parsing config: (3, 1): Error while parsing key-value pair: cannot redefine "
       "existing string 'buildCmd'"},
      {unreadable, "read " + unreadable.path() + "/.frelvo: input/output error"},
  };
  for (const Row& row : rows) {
    Outcome child = buildCmdIn(row.dir.path());
    EXPECT_EQ(child.out, "") << row.error;
    EXPECT_EQ(MaskTimes(child.err), "TS ReadConfig failed: " + row.error + kHint);
    EXPECT_EQ(child.status, 1) << row.error;
  }
}

TEST(ConfigTest, SearchDirectoryIsTheWorkingDirectoryCleaned) {
  TempDir real, links;
  std::filesystem::create_directory_symlink(real.path(), links / "via");
  // PWD names the directory through a link and with a trailing "/."; the
  // store keeps the link and drops the rest.
  Outcome child = InChild([&] {
    ScopedCwd cwd(real.path());
    setenv("PWD", (links / "via/.").c_str(), 1);
    FileSettings().GetProjectDir();
  });
  EXPECT_EQ(MaskTimes(child.err), "TS ReadConfig failed: Config File \".frelvo\" Not Found in \"[" +
                                      links.path() + "/via]\"" + kHint);
}

TEST(ConfigTest, WorkingDirectoryGone) {
  TempDir parent;
  const std::string gone = parent / "gone";
  std::filesystem::create_directory(gone);
  // A stray file of that name is not found by a relative lookup either.
  parent.Write(".frelvo.toml", "buildCmd = \"wrong\"\n");
  Outcome child = inDir(gone, [&] {
    if (rmdir(gone.c_str()) != 0) {
      _exit(4);
    }
    FileSettings().GetExcludeDirs();
  });
  EXPECT_EQ(MaskTimes(child.out),
            "ERROR TS Couldn't discover absolute path\nERROR TS getwd: no such file or "
            "directory\n");
  EXPECT_EQ(MaskTimes(child.err),
            "TS ReadConfig failed: Config File \".frelvo\" Not Found in \"[]\"" + kHint);
  EXPECT_EQ(child.status, 1);
}

TEST(ConfigTest, InitConfWritesWhatTheReaderReadsBack) {
  struct Row {
    std::string name;
    std::string readBack;  // the directory's name as the reader returns it
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"a \"q\" b\\s\tt é 中", "a \"q\" b\\s\tt é 中"},
      {"ctl\x01\x1b\x7f\r\n", "ctl\x01\x1b\x7f\r\n"},
      // Bytes that are not UTF-8 become U+FFFD, one each.
      {"bad\xff\xfe", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  TempDir base;
  for (const Row& row : rows) {
    const std::string dir = base / row.name;
    std::filesystem::create_directory(dir);
    Outcome child = inDir(dir, [] {
      platform::Error err = InitConf();
      FileSettings conf;
      platform::WriteAll(STDOUT_FILENO, conf.GetProjectDir() + "|" + err.text() + "|" +
                                            conf.GetExcludeDirs().at(3) + "|" + conf.GetBuildCmd());
    });
    EXPECT_EQ(child.out, base / row.readBack + "||vendor|go build -o tmp/tmp_bin")
        << ::testing::PrintToString(row.name) << child.err;
  }
}

}  // namespace
}  // namespace frelvo::config
