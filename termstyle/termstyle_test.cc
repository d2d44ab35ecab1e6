#include "termstyle/termstyle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "tests/support/banners.h"
#include "tests/support/capture.h"

namespace frelvo::termstyle {
namespace {

std::string captureStdout(const std::function<void()>& f) {
  frelvo::testing::Capture out(STDOUT_FILENO);
  f();
  return out.Stop();
}

TEST(CSSTest, StartSequences) {
  struct {
    CSS css;
    const char* want;
  } cases[] = {
      {New(), "\x1b[m"},
      {New().ColorGreen(), "\x1b[32m"},
      {New().StyleBold().BgGreen(), "\x1b[1;42m"},
      {New().BgGreen().StyleBold(), "\x1b[1;42m"},  // order of setting does not matter
      {New().StyleItalic().ColorGreen(), "\x1b[3;32m"},
      {New().StyleBold().StyleItalic(), "\x1b[3m"},  // a second style replaces the first
      {New().BgRed().BgCyan().ColorGreen(), "\x1b[32;46m"},
  };
  for (const auto& c : cases) {
    auto [start, end] = c.css.toString();
    EXPECT_EQ(start, c.want);
    EXPECT_EQ(end, "\x1b[0m");
  }
}

TEST(CSSTest, Output) {
  EXPECT_EQ(captureStdout([] { New().Println("x"); }), "\x1b[mx\x1b[0m\n");
  EXPECT_EQ(captureStdout([] { New().ColorGreen().Println(); }), "\x1b[32m\x1b[0m\n");
  EXPECT_EQ(captureStdout([] { New().Println("a", 1, 2, "b"); }), "\x1b[ma1 2b\x1b[0m\n");
  EXPECT_EQ(captureStdout([] { New().StyleBold().Printf("[{}]", "x"); }), "[\x1b[1mx\x1b[0m]");
  EXPECT_EQ(New().StyleBold().BgGreen().Sprintf("\n                       >> {} << \n",
                                                frelvo::testing::kRebuildingText),
            frelvo::testing::kRebuildingBanner);
}

}  // namespace
}  // namespace frelvo::termstyle
