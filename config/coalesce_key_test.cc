// The coalesce key: read once at the start, a boolean or the fatal ReadConfig line.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;

TEST(CoalesceKeyTest, ValuesAndRefusals) {
  const std::string kHint =
      "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";
  struct Case {
    std::string file;  // "" for no file at all
    bool want;
    std::string fatal;  // the whole standard error when the value ends the tool
  } cases[] = {
      {"buildCmd = \"true\"\n", false, ""},
      {"coalesce = true\n", true, ""},
      {"coalesce = false\n", false, ""},
      {"Coalesce = true\n", true, ""},
      {"[tool]\ncoalesce = true\n", false, ""},  // not the top level
      // Unreadable: false and silent; the first build's read ends the tool as always.
      {"", false, ""},
      {"coalesce = [\n", false, ""},
      {"coalesce = \"yes\"\n", false,
       "TS ReadConfig failed: coalesce: want a boolean, got a string" + kHint},
      {"coalesce = 1\n", false,
       "TS ReadConfig failed: coalesce: want a boolean, got an integer" + kHint},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.file.empty()) {
      dir.Write(".frelvo.toml", c.file);
    }
    ScopedCwd cwd(dir.path());
    auto child = testing::InChild([&] {
      bool got = FileSettings().GetCoalesce();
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
