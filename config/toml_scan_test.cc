// The depth guard: where nesting first goes too deep, and what does not count as nesting.
#include "config/toml_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/parse.h"

namespace frelvo::config {
namespace {

std::string parseError(const std::string& content) {
  return ParseConfig(content).second.text();
}

std::string repeat(const std::string& s, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += (i == 0 ? "" : sep) + s;
  }
  return out;
}

TEST(TomlScanTest, DeepNesting) {
  const std::string depth = "exceeded maximum nesting depth of 1000";
  // Dotted keys and headers nest without the parser's own limit.
  EXPECT_FALSE(ParseConfig(repeat("a", 1000, ".") + " = 1\n").second);
  EXPECT_EQ(parseError(repeat("a", 1001, ".") + " = 1\n"),
            "While parsing config: (1, 2001): " + depth);
  EXPECT_EQ(parseError("x = 1\n[" + repeat("a", 200000, " . ") + "]\n"),
            "While parsing config: (2, 4002): " + depth);
  EXPECT_EQ(parseError("[" + repeat("a", 600, ".") + "]\n" + repeat("b", 401, ".") + " = 1\n"),
            "While parsing config: (2, 801): " + depth);
  // Inline tables nest only 256 values deep, but dotted keys inside each of them add up.
  EXPECT_EQ(parseError("t = " + repeat("{" + repeat("k", 10, ".") + " = ", 200) + "1" +
                       repeat("}", 200) + "\n"),
            "While parsing config: (1, 2092): " + depth);
  EXPECT_THAT(
      parseError("x = " + repeat("[", 300) + "\n"),
      ::testing::EndsWith("exceeded maximum nested value depth of 256 (TOML_MAX_NESTED_VALUES)"));
  // Dots and brackets inside strings and values do not count.
  std::string wide = "x = [" + repeat("1.5", 5000, ", ") + "]\ns = \"" + repeat("[{a.", 5000) +
                     "\"\nm = '''" + repeat("a.b.", 3000) + "'''\n";
  EXPECT_FALSE(ParseConfig(wide).second) << parseError(wide).substr(0, 200);
}

}  // namespace
}  // namespace frelvo::config
