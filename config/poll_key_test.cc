// The poll key: read once at the start, an interval of at least 50 ms, a bad value fatal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "platform/log.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::InChild;
using frelvo::testing::MaskTimes;
using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;

TEST(PollKeyTest, IntervalsAndFatalValues) {
  const std::string hint =
      "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";
  struct Case {
    std::string file;  // "" for no file at all
    std::string out;   // the interval in nanoseconds, when it is read
    std::string err;   // the fatal line's message
  };
  const Case cases[] = {
      {"buildCmd = \"true\"\n", "0", ""},
      {"poll = 500\n", "500000000", ""},
      {"POLL = 50\n", "50000000", ""},
      {"poll = \"500ms\"\n", "500000000", ""},
      {"poll = \"1.5s\"\n", "1500000000", ""},
      {"poll = \"50ms\"\n", "50000000", ""},
      {"[tool]\npoll = 1\n", "0", ""},  // not the top level
      // Unreadable: absent; the first build's read ends the tool as always.
      {"", "0", ""},
      {"poll = [\n", "0", ""},
      {"poll = 49\n", "", "poll: 49 (milliseconds) is below the minimum of 50ms"},
      {"poll = -1\n", "", "poll: -1 (milliseconds) is below the minimum of 50ms"},
      {"poll = 9223372036855\n", "", "poll: 9223372036855 (milliseconds) is out of range"},
      {"poll = \"10ms\"\n", "", "poll: \"10ms\" is below the minimum of 50ms"},
      {"poll = \"0\"\n", "", "poll: \"0\" is below the minimum of 50ms"},
      {"poll = \"fast\"\n", "", "poll: invalid duration \"fast\""},
      {"poll = \"500\"\n", "", "poll: missing unit in duration \"500\""},
      {"poll = \"\"\n", "", "poll: invalid duration \"\""},
      {"poll = true\n", "", "poll: want milliseconds or a duration string, got a boolean"},
      {"poll = 0.5\n", "", "poll: want milliseconds or a duration string, got a float"},
      {"poll = [500]\n", "", "poll: want milliseconds or a duration string, got an array"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.file.empty()) {
      dir.Write(".frelvo.toml", c.file);
    }
    auto child = InChild([&] {
      ScopedCwd cwd(dir.path());
      FileSettings settings;
      settings.SetBeforeFatal([] { platform::WriteAll(STDOUT_FILENO, "before fatal|"); });
      platform::WriteAll(STDOUT_FILENO, std::to_string(settings.GetPoll().count()));
    });
    if (c.err.empty()) {
      EXPECT_EQ(child.out, c.out) << c.file;
      EXPECT_EQ(child.err, "") << c.file;
      EXPECT_EQ(child.status, 0) << c.file;
    } else {
      EXPECT_EQ(child.out, "before fatal|") << c.file;
      EXPECT_EQ(MaskTimes(child.err), "TS ReadConfig failed: " + c.err + hint) << c.file;
      EXPECT_EQ(child.status, 1) << c.file;
    }
  }
}

}  // namespace
}  // namespace frelvo::config
