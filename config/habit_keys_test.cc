// The shell, programExit, gitignore and clearScreen start keys over a parsed
// document, and removals with the change keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/parse.h"
#include "config/start_keys.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;

std::pair<StartKeys, BadStartKey> parse(const std::string& text) {
  auto [doc, err] = ParseConfig(text);
  EXPECT_FALSE(err) << text << ": " << err.text();
  return ParseStartKeys(doc);
}

TEST(HabitKeysTest, StartKeysAndRefusals) {
  struct Case {
    std::string doc;
    std::string shell;
    ProgramExit exit;
    bool gitignore, clearScreen;
    std::string err;  // every refusal takes the "ReadConfig failed" line
  };
  const std::vector<Case> cases = {
      {"buildCmd = \"true\"\n", "", ProgramExit::kNone, false, false, ""},
      {"shell = \"sh\"\nprogramExit = \"report\"\ngitignore = true\nclearScreen = true\n", "sh",
       ProgramExit::kReport, true, true, ""},
      {"SHELL = \"/bin/bash\"\nprogramexit = \"restart\"\nGitIgnore = false\n", "/bin/bash",
       ProgramExit::kRestart, false, false, ""},
      {"[tool]\nshell = 1\nprogramExit = 2\n", "", ProgramExit::kNone, false, false, ""},
      {"shell = \"\"\n", "", ProgramExit::kNone, false, false,
       "shell: want a program name or path, got an empty string"},
      {"shell = true\n", "", ProgramExit::kNone, false, false,
       "shell: want a string, got a boolean"},
      {"shell = [\"sh\"]\n", "", ProgramExit::kNone, false, false,
       "shell: want a string, got an array"},
      {"programExit = \"Restart\"\n", "", ProgramExit::kNone, false, false,
       R"(programExit: want "report" or "restart", got "Restart")"},
      {"programExit = \"\"\n", "", ProgramExit::kNone, false, false,
       R"(programExit: want "report" or "restart", got "")"},
      {"programExit = 1\n", "", ProgramExit::kNone, false, false,
       "programExit: want a string, got an integer"},
      {"gitignore = \"yes\"\n", "", ProgramExit::kNone, false, false,
       "gitignore: want a boolean, got a string"},
      {"clearscreen = 1\n", "", ProgramExit::kNone, false, false,
       "clearScreen: want a boolean, got an integer"},
  };
  for (const auto& c : cases) {
    auto [keys, bad] = parse(c.doc);
    EXPECT_EQ(keys.shell, c.shell) << c.doc;
    EXPECT_EQ(keys.programExit, c.exit) << c.doc;
    EXPECT_EQ(keys.gitignore, c.gitignore) << c.doc;
    EXPECT_EQ(keys.clearScreen, c.clearScreen) << c.doc;
    EXPECT_EQ(bad.err.text(), c.err) << c.doc;
    EXPECT_EQ(bad.readConfigLine, !c.err.empty()) << c.doc;
  }
}

// removals is read with the change keys before every cycle; a value that is
// not a boolean ends the tool with the usual line.
TEST(HabitKeysTest, Removals) {
  const std::string kHint =
      "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";
  struct Case {
    std::string file;
    bool want;
    std::string fatal;  // the whole standard error when the value ends the tool
  } cases[] = {
      {"buildCmd = \"true\"\n", false, ""},
      {"removals = true\n", true, ""},
      {"Removals = false\n", false, ""},
      {"removals = [true]\n", false,
       "TS ReadConfig failed: removals: want a boolean, got an array" + kHint},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write(".frelvo.toml", c.file);
    ScopedCwd cwd(dir.path());
    auto child =
        testing::InChild([&] { _exit(FileSettings().GetChangeKeys()->removals ? 10 : 11); });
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
