// The poll key: read once at the start, an interval of at least 50 ms, or an error naming the
// value.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;

TEST(PollKeyTest, IntervalsAndRefusals) {
  struct Case {
    std::string file;  // "" for no file at all
    int64_t ns;
    std::string err;
  };
  const Case cases[] = {
      {"buildCmd = \"true\"\n", 0, ""},
      {"poll = 500\n", 500'000'000, ""},
      {"POLL = 50\n", 50'000'000, ""},
      {"poll = \"500ms\"\n", 500'000'000, ""},
      {"poll = \"1.5s\"\n", 1'500'000'000, ""},
      {"poll = \"50ms\"\n", 50'000'000, ""},
      {"[tool]\npoll = 1\n", 0, ""},  // not the top level
      // Unreadable: absent; the first build's read ends the tool as always.
      {"", 0, ""},
      {"poll = [\n", 0, ""},
      {"poll = 49\n", 0, "poll: 49 (milliseconds) is below the minimum of 50ms"},
      {"poll = -1\n", 0, "poll: -1 (milliseconds) is below the minimum of 50ms"},
      {"poll = 9223372036855\n", 0, "poll: 9223372036855 (milliseconds) is out of range"},
      {"poll = \"10ms\"\n", 0, "poll: \"10ms\" is below the minimum of 50ms"},
      {"poll = \"0\"\n", 0, "poll: \"0\" is below the minimum of 50ms"},
      {"poll = \"-1s\"\n", 0, "poll: \"-1s\" is below the minimum of 50ms"},
      {"poll = \"fast\"\n", 0, "poll: invalid duration \"fast\""},
      {"poll = \"500\"\n", 0, "poll: invalid duration \"500\""},
      {"poll = \"\"\n", 0, "poll: invalid duration \"\""},
      {"poll = true\n", 0, "poll: want milliseconds or a duration string, got a boolean"},
      {"poll = 0.5\n", 0, "poll: want milliseconds or a duration string, got a float"},
      {"poll = [500]\n", 0, "poll: want milliseconds or a duration string, got an array"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.file.empty()) {
      dir.Write(".frelvo.toml", c.file);
    }
    ScopedCwd cwd(dir.path());
    auto [interval, err] = FileSettings().GetPoll();
    EXPECT_EQ(interval.count(), c.ns) << c.file;
    EXPECT_EQ(err.text(), c.err) << c.file;
  }
}

}  // namespace
}  // namespace frelvo::config
