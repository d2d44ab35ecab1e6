// The dotenv parser: every form of line, and the lines it skips.
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace frelvo::config {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvTest, LinesAndValues) {
  const struct {
    std::string content;
    Vars vars;
    std::vector<size_t> bad;
  } cases[] = {
      {"", {}, {}},
      {"A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}, {}},
      {"A=1", {{"A", "1"}}, {}},  // no line feed at the end
      {"export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}, {}},
      {"exportA=1\n", {{"exportA", "1"}}, {}},  // a name, not the prefix
      {"export=1\n", {{"export", "1"}}, {}},
      {"# comment\n\n   \n  # indented comment\nA=1\n", {{"A", "1"}}, {}},
      {"  A = spaced value  \n", {{"A", "spaced value"}}, {}},
      {"A=\n", {{"A", ""}}, {}},
      {"A=value # comment\n", {{"A", "value"}}, {}},
      {"A=a#b\n", {{"A", "a#b"}}, {}},
      {"A=x\r\nB=y\r\n", {{"A", "x"}, {"B", "y"}}, {}},
      {"A='lit $HOME \\n \"q\"'\n", {{"A", "lit $HOME \\n \"q\""}}, {}},
      {"A='  kept  ' # c\n", {{"A", "  kept  "}}, {}},
      {"A=''\n", {{"A", ""}}, {}},
      {"A=\"line1\\nline2\"\n", {{"A", "line1\nline2"}}, {}},
      {"A=\"say \\\"hi\\\"\"\n", {{"A", "say \"hi\""}}, {}},
      {"A=\"back\\\\slash \\t\"\n", {{"A", "back\\slash \\t"}}, {}},
      {"A=\"  # not a comment  \" # a comment\n", {{"A", "  # not a comment  "}}, {}},
      {"A.b_2=1\n_X=2\n", {{"A.b_2", "1"}, {"_X", "2"}}, {}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}, {}},
      // Malformed lines are skipped, each by its own number.
      {"A=1\nnot a pair\nB=2\n", {{"A", "1"}, {"B", "2"}}, {2}},
      {"=1\n1A=2\nA B=3\n-A=4\n", {}, {1, 2, 3, 4}},
      {"A\n", {}, {1}},
      {"export A\n", {}, {1}},
      {"A='open\nB=\"open\nC=\"ok\"\n", {{"C", "ok"}}, {1, 2}},
      {"A='x' y\nB=\"x\"y\n", {}, {1, 2}},
      {"A=\"ends with \\\"\n", {}, {1}},
  };
  for (const auto& c : cases) {
    Dotenv got = ParseDotenv(c.content);
    EXPECT_EQ(got.vars, c.vars) << c.content;
    EXPECT_EQ(got.badLines, c.bad) << c.content;
  }
}

}  // namespace
}  // namespace frelvo::config
