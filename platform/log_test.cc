// Log lines: print spacing, the time prefix, whole lines from threads, the fatal exit.
#include "platform/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/log_text.h"

namespace frelvo::platform {
namespace {

using frelvo::testing::Capture;
using frelvo::testing::kTimeRe;

TEST(LogTest, SpacingRules) {
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint(std::string("x"), "y"), "xy");
  EXPECT_EQ(Sprintln("added file:", "./a", 3), "added file: ./a 3");
}

TEST(LogTest, LineFormat) {
  Capture cap(STDERR_FILENO);
  Log("modified file:", "./main.go");
  Logf("BuildCode failed: {}", "x\n");
  Logf("{}", "");
  std::string out = cap.Stop();
  const std::string ts = kTimeRe;
  EXPECT_TRUE(std::regex_match(out, std::regex(ts + "modified file: \\./main\\.go\n" + ts +
                                               "BuildCode failed: x\n" + ts + "\n")))
      << out;
}

TEST(LogTest, ConcurrentLinesDoNotInterleave) {
  Capture cap(STDERR_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        Log(std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::string out = cap.Stop();
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string body = out.substr(pos + 20, end - pos - 20);
    ASSERT_EQ(body.size(), 200u);
    EXPECT_EQ(body, std::string(200, body[0]));
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("tree dirs failed: {}\n", "read dir failed: x"), ::testing::ExitedWithCode(1),
              "tree dirs failed: read dir failed: x\n");
}

}  // namespace
}  // namespace frelvo::platform
