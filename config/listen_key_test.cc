// The listen key: read once at the start, an array of strings or an error, never fatal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;
using Entries = std::vector<std::string>;

TEST(ListenKeyTest, ValuesAndRefusals) {
  struct Case {
    std::string file;  // "" for no file at all
    Entries entries;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"buildCmd = \"true\"\n", {}, ""},
      {"listen = []\n", {}, ""},
      {"listen = [\"127.0.0.1:8080\", \"unix:/tmp/a.sock\"]\n",
       {"127.0.0.1:8080", "unix:/tmp/a.sock"},
       ""},
      {"LISTEN = [\":8080\"]\n", {":8080"}, ""},
      {"[tool]\nlisten = 5\n", {}, ""},  // not the top level
      {"listen = 8080\n", {}, "listen: want an array of strings, got an integer"},
      {"listen = \"127.0.0.1:8080\"\n", {}, "listen: want an array of strings, got a string"},
      {"[listen]\na = 1\n", {}, "listen: want an array of strings, got a table"},
      {"listen = [\"127.0.0.1:8080\", true]\n",
       {},
       "listen: want an array of strings, entry 2 is a boolean"},
      {"listen = [[\"a\"]]\n", {}, "listen: want an array of strings, entry 1 is an array"},
      // Unreadable: no entries and no error; the first build's read ends the tool as always.
      {"", {}, ""},
      {"listen = [\n", {}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.file.empty()) {
      dir.Write(".frelvo.toml", c.file);
    }
    ScopedCwd cwd(dir.path());
    auto [entries, err] = FileSettings().GetListen();
    EXPECT_EQ(entries, c.entries) << c.file;
    EXPECT_EQ(err.text(), c.err) << c.file;
  }
}

}  // namespace
}  // namespace frelvo::config
