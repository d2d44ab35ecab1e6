// The shell, programExit, gitignore, clearScreen and removals keys: their values and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;

const std::string kHint =
    "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";

TEST(HabitKeysTest, ShellAndProgramExit) {
  struct Case {
    std::string file;
    std::string shell, shellErr;
    ProgramExit exit;
    std::string exitErr;
  };
  const std::vector<Case> cases = {
      {"buildCmd = \"true\"\n", "", "", ProgramExit::kNone, ""},
      {"shell = \"sh\"\nprogramExit = \"report\"\n", "sh", "", ProgramExit::kReport, ""},
      {"SHELL = \"/bin/bash\"\nprogramexit = \"restart\"\n", "/bin/bash", "", ProgramExit::kRestart,
       ""},
      {"shell = \"\"\nprogramExit = \"\"\n", "",
       "shell: want a program name or path, got an empty string", ProgramExit::kNone,
       R"(programExit: want "report" or "restart", got "")"},
      {"shell = true\nprogramExit = \"Restart\"\n", "", "shell: want a string, got a boolean",
       ProgramExit::kNone, R"(programExit: want "report" or "restart", got "Restart")"},
      {"shell = [\"sh\"]\nprogramExit = 1\n", "", "shell: want a string, got an array",
       ProgramExit::kNone, "programExit: want a string, got an integer"},
      {"shell = [\n", "", "", ProgramExit::kNone, ""},  // unreadable: the first build reports it
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write(".frelvo.toml", c.file);
    ScopedCwd cwd(dir.path());
    FileSettings settings;
    auto [shell, shellErr] = settings.GetShell();
    auto [exit, exitErr] = settings.GetProgramExit();
    EXPECT_EQ(shell, c.shell) << c.file;
    EXPECT_EQ(shellErr.text(), c.shellErr) << c.file;
    EXPECT_EQ(exit, c.exit) << c.file;
    EXPECT_EQ(exitErr.text(), c.exitErr) << c.file;
  }
}

// The boolean keys: gitignore and clearScreen read once at start, removals
// with the other change keys; a value that is not a boolean ends the tool.
TEST(HabitKeysTest, BooleanKeys) {
  struct Case {
    std::string file;
    std::string key;  // which getter: "gitignore", "clearScreen" or "removals"
    bool want;
    std::string fatal;  // the whole standard error when the value ends the tool
  } cases[] = {
      {"buildCmd = \"true\"\n", "gitignore", false, ""},
      {"gitignore = true\n", "gitignore", true, ""},
      {"GitIgnore = false\n", "gitignore", false, ""},
      {"gitignore = \"yes\"\n", "gitignore", false,
       "TS ReadConfig failed: gitignore: want a boolean, got a string" + kHint},
      {"clearScreen = true\n", "clearScreen", true, ""},
      {"clearscreen = 1\n", "clearScreen", false,
       "TS ReadConfig failed: clearScreen: want a boolean, got an integer" + kHint},
      {"buildCmd = \"true\"\n", "removals", false, ""},
      {"removals = true\n", "removals", true, ""},
      {"removals = [true]\n", "removals", false,
       "TS ReadConfig failed: removals: want a boolean, got an array" + kHint},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write(".frelvo.toml", c.file);
    ScopedCwd cwd(dir.path());
    auto child = testing::InChild([&] {
      FileSettings settings;
      bool got = c.key == "gitignore"     ? settings.GetGitignore()
                 : c.key == "clearScreen" ? settings.GetClearScreen()
                                          : settings.GetChangeKeys()->removals;
      _exit(got ? 10 : 11);
    });
    if (c.fatal.empty()) {
      EXPECT_EQ(child.status, c.want ? 10 : 11) << c.file;
      EXPECT_EQ(child.err, "") << c.file;
    } else {
      EXPECT_EQ(child.status, 1) << c.file;
      EXPECT_EQ(testing::MaskTimes(child.err), c.fatal) << c.file;
    }
  }
}

}  // namespace
}  // namespace frelvo::config
