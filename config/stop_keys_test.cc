// The keys stopSignal, stopTimeout and envFile: signal names, durations, and what the file's values
// give.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/duration.h"
#include "config/signal_name.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Case does not matter and the SIG prefix may be left out, but it is taken off once at most, so
// "SIGSIGTERM" is unknown. The whole text has to match: a blank at either end or a trailing
// letter, as in "9x", refuses it.
TEST(SignalNameTest, NamesAndNumbers) {
  // Numbers are accepted from 1 to 64, with 0 and 65 as the refused neighbours. nullopt means
  // refused; 0 is never returned as a signal, which leaves it free to mean "absent" in the start
  // keys.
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

// A duration is a sign, if any, and then numbers that each have a unit, added up; "0" alone needs
// no unit. Negative results are valid here: it is the keys that refuse them, with their own
// messages.
TEST(DurationTest, ParseLikeGo) {
  // "1h1m1s1ms1us1ns" adds up to 3661 s and 1'001'001 ns. The two non-ASCII spellings of
  // microseconds both give 10'000 ns for 10. "3000000h" is 1.08e19 ns, more than the 9.22e18 an
  // int64_t holds, and must be refused, not wrapped.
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

// From a minute up, the smaller units are written even when they are zero, so 60000 is "1m0s" and
// not "1m". Fractions lose their trailing zeros: 2050 is "2.05s". For example, 7261500 ms is 2 h,
// 1 min and 1.5 s.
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

// What the file's value gives each getter; a file that cannot be read gives
// the absent value without an error, as for listen.
TEST(StopKeysTest, ValuesAndRefusals) {
  struct Case {
    std::string file;  // "" for no file at all
    int signal;
    std::optional<milliseconds> timeout;
    std::string envFile;
    std::string err;  // of whichever key is set
  };
  // The values repeat those of the start keys' test on purpose, since the getters have to agree
  // with ParseStartKeys. The last two rows are the getters' own: no file, and a file that is not
  // valid TOML.
  const std::vector<Case> cases = {
      {"buildCmd = \"true\"\n", 0, std::nullopt, "", ""},
      {"stopSignal = \"SIGTERM\"\n", SIGTERM, std::nullopt, "", ""},
      {"STOPSIGNAL = \"hup\"\n", SIGHUP, std::nullopt, "", ""},
      {"stopSignal = 10\n", 10, std::nullopt, "", ""},
      {"stopSignal = \"15\"\n", 15, std::nullopt, "", ""},
      {"stopSignal = \"SIGFOO\"\n", 0, std::nullopt, "", "stopSignal: unknown signal \"SIGFOO\""},
      {"stopSignal = 99\n", 0, std::nullopt, "", "stopSignal: unknown signal 99"},
      {"stopSignal = true\n", 0, std::nullopt, "",
       "stopSignal: want a signal name or number, got a boolean"},
      {"stopTimeout = \"2s\"\n", 0, milliseconds(2000), "", ""},
      {"stopTimeout = \"1m30s\"\n", 0, milliseconds(90000), "", ""},
      {"stopTimeout = 750\n", 0, milliseconds(750), "", ""},
      {"stopTimeout = 0\n", 0, milliseconds(0), "", ""},
      {"stopTimeout = \"1500us\"\n", 0, milliseconds(2), "", ""},  // rounded up
      {"stopTimeout = \"3x\"\n", 0, std::nullopt, "", "stopTimeout: invalid duration \"3x\""},
      {"stopTimeout = \"2000\"\n", 0, std::nullopt, "", "stopTimeout: invalid duration \"2000\""},
      {"stopTimeout = \"-1s\"\n", 0, std::nullopt, "", "stopTimeout: negative duration \"-1s\""},
      {"stopTimeout = -5\n", 0, std::nullopt, "", "stopTimeout: negative duration -5"},
      {"stopTimeout = 1.5\n", 0, std::nullopt, "",
       "stopTimeout: want a duration string or an integer of milliseconds, got a float"},
      {"envFile = \".env\"\n", 0, std::nullopt, ".env", ""},
      {"envFile = 3\n", 0, std::nullopt, "", "envFile: want a string, got an integer"},
      {"[tool]\nstopSignal = \"nope\"\n", 0, std::nullopt, "", ""},  // not the top level
      {"", 0, std::nullopt, "", ""},
      {"stopSignal = [\n", 0, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.file.empty()) {
      dir.Write(".frelvo.toml", c.file);
    }
    // Declared after dir and therefore destroyed before it, so the directory is left before it is
    // cleaned up.
    ScopedCwd cwd(dir.path());
    FileSettings settings;
    // All three getters are called for every row, so a bad value of one key must not turn up as an
    // error of another.
    auto [sig, sigErr] = settings.GetStopSignal();
    auto [timeout, timeoutErr] = settings.GetStopTimeout();
    auto [envFile, envErr] = settings.GetEnvFile();
    EXPECT_EQ(sig, c.signal) << c.file;
    EXPECT_EQ(timeout, c.timeout) << c.file;
    EXPECT_EQ(envFile, c.envFile) << c.file;
    // Joining the texts works because a row sets at most one of the keys: the other two add "",
    // and an error reported twice would show as a doubled text.
    EXPECT_EQ(sigErr.text() + timeoutErr.text() + envErr.text(), c.err) << c.file;
  }
}

}  // namespace
}  // namespace frelvo::config
