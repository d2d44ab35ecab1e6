// Suggestions: the edit distance, and which names the rule proposes.
#include "cmd/suggest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace frelvo::cmd {
namespace {

TEST(EditDistanceTest, Table) {
  struct {
    std::string_view a, b;
    size_t want;
  } cases[] = {
      {"", "", 0},         {"run", "", 3},           {"", "version", 7},
      {"rn", "run", 1},    {"kitten", "sitting", 3}, {"verison", "version", 2},
      {"flaw", "lawn", 2}, {"\xc3\xa9", "e", 2},  // bytes, not characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(SuggestedNamesTest, DistanceOrPrefixWithoutCase) {
  const std::vector<std::string_view> names = {"serve", "Status", "st\xff", "build"};
  struct {
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {"serv", {"serve"}},                   // prefix, and distance 1
      {"sevre", {"serve"}},                  // distance 2
      {"STAT", {"Status"}},                  // prefix, ignoring case on both sides
      {"s", {"serve", "Status", "st\xff"}},  // prefixes, in the order given
      {"st\xef\xbf\xbd", {"st\xff"}},        // the invalid byte reads as U+FFFD
      {"bld", {"build"}},
      {"xyz", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(SuggestedNames(c.typed, names), ::testing::ElementsAreArray(c.want)) << c.typed;
  }
}

}  // namespace
}  // namespace frelvo::cmd
