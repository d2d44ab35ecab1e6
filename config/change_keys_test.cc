// includeFile, excludeFile and atomicSaves: read quietly, refused values fatal in the usual form.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "platform/log.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::ChildOutcome;
using frelvo::testing::InChild;
using frelvo::testing::MaskTimes;
using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;

const std::string kHint =
    "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";

// Reads the keys in a child in dir and prints what they decide for a few names.
ChildOutcome keysIn(const std::string& dir) {
  return InChild([&] {
    ScopedCwd cwd(dir);
    std::optional<ChangeKeys> keys = FileSettings().GetChangeKeys();
    std::string out = "none";
    if (keys) {
      out = keys->atomicSaves ? "atomic" : "plain";
      for (const char* rel : {"main.go", "main_test.go", "app.log"}) {
        out += keys->files.Counts(rel) ? std::string(" +") + rel : std::string(" -") + rel;
      }
    }
    platform::WriteAll(STDOUT_FILENO, out);
  });
}

TEST(ChangeKeysTest, ValuesUnreadableFilesAndRefusals) {
  struct Case {
    std::string file;  // "" for no file at all
    std::string out;   // what the keys decide, or "" when the read is fatal
    std::string err;   // after "ReadConfig failed: "
  } cases[] = {
      {"buildCmd = \"true\"\n", "plain +main.go +main_test.go +app.log", ""},
      {"includeFile = []\nexcludeFile = []\n", "plain +main.go +main_test.go +app.log", ""},
      {"IncludeFile = [\"*.go\"]\nEXCLUDEFILE = [\"*_test.go\"]\natomicsaves = true\n",
       "atomic +main.go -main_test.go -app.log", ""},
      {"excludeFile = [\"*.log\"]\natomicSaves = false\n", "plain +main.go +main_test.go -app.log",
       ""},
      {"[tool]\nincludeFile = [\"x\"]\n", "plain +main.go +main_test.go +app.log", ""},
      // Unreadable: none, and no output; the cycle's own read reports it.
      {"", "none", ""},
      {"includeFile = [\n", "none", ""},
      {"includeFile = \"*.go\"\n", "", "includeFile: want an array of strings, got a string"},
      {"excludeFile = [\"*.log\", 3]\n", "",
       "excludeFile: want an array of strings, entry 2 is an integer"},
      {"includeFile = [\"*.go\", \"*.[ch\"]\n", "",
       "includeFile: bad pattern \"*.[ch\": unterminated ["},
      {"excludeFile = [\"vendor/\"]\n", "",
       "excludeFile: bad pattern \"vendor/\": ends in /: directories are left out with "
       "excludeDir"},
      {"excludeFile = [\"\"]\n", "", "excludeFile: bad pattern \"\": empty pattern"},
      {"atomicSaves = \"yes\"\n", "", "atomicSaves: want a boolean, got a string"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.file.empty()) {
      dir.Write(".frelvo.toml", c.file);
    }
    ChildOutcome child = keysIn(dir.path());
    EXPECT_EQ(child.out, c.out) << c.file;
    EXPECT_EQ(MaskTimes(child.err), c.err.empty() ? "" : "TS ReadConfig failed: " + c.err + kHint)
        << c.file;
    EXPECT_EQ(child.status, c.err.empty() ? 0 : 1) << c.file;
  }
}

// restartFile and reloadFile as includeFile is read, reloadFile only beside
// proxy; preBuild an array of command lines, read like buildCmd.
TEST(ChangeKeysTest, WorkPatternsAndPreBuild) {
  struct Case {
    std::string file;
    std::string out;  // patterns and lines read, or "" when the read is fatal
    std::string err;
  } cases[] = {
      {"buildCmd = \"true\"\n", "restart 0 reload 0 prebuild", ""},
      {"restartFile = [\"templates/**\", \"*.yaml\"]\nproxy = \"127.0.0.1:3000\"\n"
       "reloadFile = [\"static/**\"]\npreBuild = [\"templ generate\", \"go generate ./...\"]\n",
       "restart 2 reload 1 prebuild|templ generate|go generate ./...", ""},
      {"reloadFile = []\n", "restart 0 reload 0 prebuild", ""},
      {"reloadFile = [\"static/**\"]\n", "", "reloadFile: needs the proxy key"},
      {"restartFile = \"*.html\"\n", "", "restartFile: want an array of strings, got a string"},
      {"reloadFile = [\"*.[ch\"]\nproxy = \"127.0.0.1:3000\"\n", "",
       "reloadFile: bad pattern \"*.[ch\": unterminated ["},
      {"preBuild = \"templ generate\"\n", "", "preBuild: want an array of strings, got a string"},
      {"preBuild = [\"templ generate\", 1]\n", "",
       "preBuild: want an array of strings, entry 2 is an integer"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write(".frelvo.toml", c.file);
    ChildOutcome child = InChild([&] {
      ScopedCwd cwd(dir.path());
      FileSettings settings;
      std::optional<ChangeKeys> keys = settings.GetChangeKeys();
      std::string out = fmt::format("restart {} reload {} prebuild", keys->restartFiles.size(),
                                    keys->reloadFiles.size());
      for (const auto& line : settings.GetPreBuild()) {
        out += "|" + line;
      }
      platform::WriteAll(STDOUT_FILENO, out);
    });
    EXPECT_EQ(child.out, c.out) << c.file;
    EXPECT_EQ(MaskTimes(child.err), c.err.empty() ? "" : "TS ReadConfig failed: " + c.err + kHint)
        << c.file;
  }
}

// Without a working directory there is nothing to read, and nothing is written.
TEST(ChangeKeysTest, QuietWithoutAWorkingDirectory) {
  TempDir parent;
  const std::string gone = parent / "gone";
  std::filesystem::create_directory(gone);
  ChildOutcome child = InChild([&] {
    ScopedCwd cwd(gone);
    if (rmdir(gone.c_str()) != 0) {
      _exit(4);
    }
    FileSettings settings;
    bool none = !settings.GetChangeKeys();
    platform::WriteAll(STDERR_FILENO, none ? "" : "read something");
  });
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.status, 0);
}

TEST(ChangeKeysTest, ConfigFileNames) {
  for (const char* name : {".frelvo.toml", ".frelvo.json", ".frelvo.ini", ".frelvo"}) {
    EXPECT_TRUE(IsConfigFileName(name)) << name;
  }
  for (const char* name : {".frelvo.toml.swp", "frelvo.toml", ".frelvo.", ".frelvox", "x.toml"}) {
    EXPECT_FALSE(IsConfigFileName(name)) << name;
  }
}

}  // namespace
}  // namespace frelvo::config
