// Duration strings: the forms that parse, their values, and the errors of those that do not.
#include "config/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace frelvo::config {
namespace {

TEST(DurationTest, ValuesAndErrors) {
  struct Case {
    std::string in;
    int64_t ns;
    std::string err;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"500ms", 500'000'000, ""},
      {"1s", 1'000'000'000, ""},
      {"+1.5s", 1'500'000'000, ""},
      {"-50ms", -50'000'000, ""},
      {"1h2m3s", 3'723'000'000'000, ""},
      {".5s", 500'000'000, ""},
      {"1.s", 1'000'000'000, ""},
      {"3us", 3'000, ""},
      {"3\xC2\xB5s", 3'000, ""},
      {"3\xCE\xBCs", 3'000, ""},
      {"7ns", 7, ""},
      {"1.0000000000000000000001s", 1'000'000'000, ""},  // digits past what fits are ignored
      {"9223372036854775807ns", INT64_MAX, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"", 0, "invalid duration \"\""},
      {"-", 0, "invalid duration \"-\""},
      {"fast", 0, "invalid duration \"fast\""},
      {".s", 0, "invalid duration \".s\""},
      {"1s ", 0, "unknown unit \"s \" in duration \"1s \""},
      {"500", 0, "missing unit in duration \"500\""},
      {"5sec", 0, "unknown unit \"sec\" in duration \"5sec\""},
      {"1m-1s", 0, "unknown unit \"m-\" in duration \"1m-1s\""},
      {"9223372036854775808ns", 0, "invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0, "invalid duration \"3000000h\""},
      {"99999999999999999999s", 0, "invalid duration \"99999999999999999999s\""},
  };
  for (const Case& c : cases) {
    auto [d, err] = ParseDuration(c.in);
    EXPECT_EQ(err.text(), c.err) << c.in;
    EXPECT_EQ(d.count(), c.ns) << c.in;
  }
}

}  // namespace
}  // namespace frelvo::config
