// UTF-8: the two lower-case rules side by side, and splitting at white space.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include "platform/quote.h"

namespace frelvo::platform {
namespace {

TEST(Utf8Test, LowerKeepsOrReplacesInvalidBytes) {
  struct {
    std::string in, keeping, replacing;
  } cases[] = {
      {"", "", ""},
      {"BuildCmd-1_X", "buildcmd-1_x", "buildcmd-1_x"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xC4\xB0", "i", "i"},                                           // U+0130 to one "i"
      {"\xCE\xA3\xCE\x9B", "\xCF\x83\xCE\xBB", "\xCF\x83\xCE\xBB"},  // Greek, no final-sigma rule
      {"A\xFF"
       "B",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xC3", "\xEF\xBF\xBD"},                      // truncated sequence
      {"\xC0\xAF", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"\xED\xA0\x80", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD in both
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerKeepingInvalid(c.in), c.keeping) << Quote(c.in);
    EXPECT_EQ(LowerReplacingInvalid(c.in), c.replacing) << Quote(c.in);
  }
}

TEST(Utf8Test, SplitAtSpace) {
  struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {" go  build\t-o x ", {"go", "build", "-o", "x"}},
      // Latin-1 and Unicode separators split; zero-width space and U+180E do not.
      {"a\xC2\x85"
       "b\xC2\xA0"
       "c\xE3\x80\x80"
       "d\xE2\x80\xA8"
       "e",
       {"a", "b", "c", "d", "e"}},
      {"a\xE2\x80\x8B"
       "b\xE1\xA0\x8E"
       "c",
       {"a\xE2\x80\x8B"
        "b\xE1\xA0\x8E"
        "c"}},
      {"a\xFF b", {"a\xFF", "b"}},  // an invalid byte is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitAtSpace(c.in), c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace frelvo::platform
