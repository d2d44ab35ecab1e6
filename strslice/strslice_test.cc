#include "strslice/strslice.h"

#include <gtest/gtest.h>

namespace frelvo::strslice {
namespace {

TEST(IsInStringSlicesTest, ExactBytesOnly) {
  using List = std::vector<std::string>;
  struct Case {
    std::string a;
    List list;
    bool want;
  } cases[] = {
      {"tmp", {}, false},
      {"", {}, false},
      {"", {"a", "b"}, false},
      {"", {"a", ""}, true},
      {"tmp", {".git", "tmp"}, true},
      {"Tmp", {"tmp"}, false},
      {"tm", {"tmp"}, false},
      {"tmp", {"tm"}, false},
      {"tmp", {" tmp"}, false},
      {"a/b", {"a/b"}, true},
      {std::string("a\0b", 3), {"a"}, false},
      {std::string("a\0b", 3), {std::string("a\0b", 3)}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInStringSlices(c.a, c.list), c.want) << "a=\"" << c.a << "\"";
  }
}

}  // namespace
}  // namespace frelvo::strslice
