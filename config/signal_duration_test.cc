// The formats of the stop keys' values: signal names and numbers, durations.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>

#include "config/duration.h"
#include "config/signal_name.h"

namespace frelvo::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(SignalNameTest, NamesAndNumbers) {
  const struct {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"SIGTERM", SIGTERM},
      {"term", SIGTERM},
      {"Term", SIGTERM},
      {"sigterm", SIGTERM},
      {"HUP", SIGHUP},
      {"SIGINT", SIGINT},
      {"quit", SIGQUIT},
      {"KILL", SIGKILL},
      {"usr1", SIGUSR1},
      {"SIGUSR2", SIGUSR2},
      {"WINCH", SIGWINCH},
      {"SIGIO", SIGIO},
      {"15", SIGTERM},
      {"1", 1},
      {"64", 64},
      {"0", std::nullopt},
      {"65", std::nullopt},
      {"-9", std::nullopt},
      {"9x", std::nullopt},
      {"", std::nullopt},
      {"SIG", std::nullopt},
      {"SIGFOO", std::nullopt},
      {" TERM", std::nullopt},
      {"SIGSIGTERM", std::nullopt},
      {"TERM ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSignal(c.text), c.want) << c.text;
  }
}

TEST(DurationTest, ParseLikeGo) {
  const struct {
    const char* text;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"3s", std::chrono::seconds(3)},
      {"500ms", milliseconds(500)},
      {"1m30s", std::chrono::seconds(90)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", std::chrono::seconds(1)},
      {"2h", std::chrono::hours(2)},
      {"1h1m1s1ms1us1ns", nanoseconds(3661001001001)},
      {"10\xC2\xB5s", nanoseconds(10000)},
      {"10\xCE\xBCs", nanoseconds(10000)},
      {"+2s", std::chrono::seconds(2)},
      {"-2s", std::chrono::seconds(-2)},
      {"0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"", std::nullopt},
      {"2000", std::nullopt},  // a number needs its unit
      {"3x", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1s2", std::nullopt},
      {" 1s", std::nullopt},
      {"1 s", std::nullopt},
      {"3000000h", std::nullopt},  // beyond 292 years
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  }
}

TEST(DurationTest, TextLikeGo) {
  const struct {
    int64_t ms;
    const char* want;
  } cases[] = {
      {0, "0s"},           {1, "1ms"},
      {500, "500ms"},      {1000, "1s"},
      {1500, "1.5s"},      {2050, "2.05s"},
      {60000, "1m0s"},     {90000, "1m30s"},
      {3600000, "1h0m0s"}, {7261500, "2h1m1.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(milliseconds(c.ms)), c.want) << c.ms;
  }
}

}  // namespace
}  // namespace frelvo::config
