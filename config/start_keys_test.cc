// The start keys: each key's values and refusals over a parsed document, the
// proxy's target rule, the order of errors, and the one read of the file.
#include "config/start_keys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/parse.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::InChild;
using frelvo::testing::MaskTimes;
using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;
using std::chrono::milliseconds;
using Entries = std::vector<std::string>;

// Begins with a line break because it is appended straight to the error's text: the first line
// holds the error, the second the hint, as in "ReadConfig failed: ..." followed by "you need run
// command ...".
const std::string kHint =
    "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";

// Goes through ParseConfig and not a bare TOML parse, because ParseStartKeys expects lower-cased
// keys; that is why rows may spell a key LISTEN or STOPSIGNAL. A document that is not valid TOML
// is a mistake in the row: the expectation records it with the text and the test carries on.
std::pair<StartKeys, BadStartKey> parse(const std::string& text) {
  auto [doc, err] = ParseConfig(text);
  EXPECT_FALSE(err) << text << ": " << err.text();
  return ParseStartKeys(doc);
}

// Refusals come in two stages. The types of the entries are checked over the whole array first,
// then each entry as an address, so a bad address in entry 1 is not what gets reported when entry
// 2 is no string. Entries are counted from 1 in the messages.
TEST(StartKeysTest, Listen) {
  struct Case {
    std::string doc;
    Entries entries;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"buildCmd = \"true\"\n", {}, ""},
      {"listen = []\n", {}, ""},
      {"listen = [\"127.0.0.1:8080\", \"unix:/tmp/a.sock\"]\n",
       {"127.0.0.1:8080", "unix:/tmp/a.sock"},
       ""},
      {"LISTEN = [\":8080\"]\n", {":8080"}, ""},
      {"[tool]\nlisten = 5\n", {}, ""},  // not the top level
      {"listen = 8080\n", {}, "listen: want an array of strings, got an integer"},
      {"listen = \"127.0.0.1:8080\"\n", {}, "listen: want an array of strings, got a string"},
      {"[listen]\na = 1\n", {}, "listen: want an array of strings, got a table"},
      {"listen = [\"127.0.0.1:8080\", true]\n",
       {},
       "listen: want an array of strings, entry 2 is a boolean"},
      {"listen = [[\"a\"]]\n", {}, "listen: want an array of strings, entry 1 is an array"},
      // Each entry is an address; the entries' types are checked first.
      {"listen = [\":1\", \"127.0.0.1:99999\"]\n", {}, "listen tcp 127.0.0.1:99999: invalid port"},
      {"listen = [\"udp:1.2.3.4:53\", 7]\n",
       {},
       "listen: want an array of strings, entry 2 is an integer"},
  };
  for (const auto& c : cases) {
    // bad.err is empty for an accepted document, so comparing its text with "" also proves that
    // nothing was refused.
    auto [keys, bad] = parse(c.doc);
    EXPECT_EQ(keys.listen, c.entries) << c.doc;
    EXPECT_EQ(bad.err.text(), c.err) << c.doc;
  }
}

// Each row states the outcome of all three keys, not just the one it sets, so a value that ends up
// in the wrong field fails the test as well.
TEST(StartKeysTest, StopSignalStopTimeoutAndEnvFile) {
  struct Case {
    std::string doc;
    int signal;
    // Zero and absent are different results: stopTimeout = 0 gives milliseconds(0), while a
    // missing or refused key gives nullopt.
    std::optional<milliseconds> timeout;
    std::string envFile;
    std::string err;
  };
  // Integers and strings follow different rules. stopSignal takes 10 and "15" alike, but
  // stopTimeout takes 750 as milliseconds and refuses "2000", since a duration string needs its
  // unit. Rounding goes up to a whole millisecond: "1500us" is 1.5 ms and gives 2. An integer is
  // quoted in the messages without quotation marks, a string with them.
  const std::vector<Case> cases = {
      {"buildCmd = \"true\"\n", 0, std::nullopt, "", ""},
      {"stopSignal = \"SIGTERM\"\n", SIGTERM, std::nullopt, "", ""},
      {"STOPSIGNAL = \"hup\"\n", SIGHUP, std::nullopt, "", ""},
      {"stopSignal = 10\n", 10, std::nullopt, "", ""},
      {"stopSignal = \"15\"\n", 15, std::nullopt, "", ""},
      {"stopSignal = \"SIGFOO\"\n", 0, std::nullopt, "", "stopSignal: unknown signal \"SIGFOO\""},
      {"stopSignal = 99\n", 0, std::nullopt, "", "stopSignal: unknown signal 99"},
      {"stopSignal = 0\n", 0, std::nullopt, "", "stopSignal: unknown signal 0"},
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
      {"stopSignal = \"TERM\"\nstopTimeout = \"1s\"\nenvFile = \"e\"\n", SIGTERM,
       milliseconds(1000), "e", ""},
  };
  for (const auto& c : cases) {
    auto [keys, bad] = parse(c.doc);
    // A refused signal leaves 0, the same as an absent one, so it is the error text below that
    // tells the two apart.
    EXPECT_EQ(keys.stopSignal, c.signal) << c.doc;
    EXPECT_EQ(keys.stopTimeout, c.timeout) << c.doc;
    EXPECT_EQ(keys.envFile, c.envFile) << c.doc;
    EXPECT_EQ(bad.err.text(), c.err) << c.doc;
  }
}

// The two keys share a table because their rows are alike; each row also checks that the other key
// keeps its absent value.
TEST(StartKeysTest, PollAndCoalesce) {
  struct Case {
    std::string doc;
    // In nanoseconds, the unit of StartKeys::poll, so 500 in the file is 500'000'000 here. Zero
    // stands for an absent key and for a refused one; a written zero is itself refused as below
    // the minimum.
    int64_t ns;
    bool coalesce;
    std::string err;
  };
  // The lower bound is tested from both sides: 50 passes and 49 does not. At the top,
  // 9223372036855 ms would be 9'223'372'036'855'000'000 ns, just over the largest int64_t,
  // 9'223'372'036'854'775'807, so it must be refused before the conversion can overflow. A
  // negative value gets the message for the minimum, unlike stopTimeout, which has one of its own.
  const Case cases[] = {
      {"buildCmd = \"true\"\n", 0, false, ""},
      {"poll = 500\n", 500'000'000, false, ""},
      {"POLL = 50\n", 50'000'000, false, ""},
      {"poll = \"500ms\"\n", 500'000'000, false, ""},
      {"poll = \"1.5s\"\n", 1'500'000'000, false, ""},
      {"poll = \"50ms\"\n", 50'000'000, false, ""},
      {"[tool]\npoll = 1\n", 0, false, ""},  // not the top level
      {"poll = 49\n", 0, false, "poll: 49 (milliseconds) is below the minimum of 50ms"},
      {"poll = -1\n", 0, false, "poll: -1 (milliseconds) is below the minimum of 50ms"},
      {"poll = 9223372036855\n", 0, false, "poll: 9223372036855 (milliseconds) is out of range"},
      {"poll = \"10ms\"\n", 0, false, "poll: \"10ms\" is below the minimum of 50ms"},
      {"poll = \"0\"\n", 0, false, "poll: \"0\" is below the minimum of 50ms"},
      {"poll = \"-1s\"\n", 0, false, "poll: \"-1s\" is below the minimum of 50ms"},
      {"poll = \"fast\"\n", 0, false, "poll: invalid duration \"fast\""},
      {"poll = \"500\"\n", 0, false, "poll: invalid duration \"500\""},
      {"poll = \"\"\n", 0, false, "poll: invalid duration \"\""},
      {"poll = true\n", 0, false, "poll: want milliseconds or a duration string, got a boolean"},
      {"poll = 0.5\n", 0, false, "poll: want milliseconds or a duration string, got a float"},
      {"poll = [500]\n", 0, false, "poll: want milliseconds or a duration string, got an array"},
      {"coalesce = true\n", 0, true, ""},
      {"coalesce = false\n", 0, false, ""},
      {"Coalesce = true\n", 0, true, ""},
      {"[tool]\ncoalesce = true\n", 0, false, ""},
      {"coalesce = \"yes\"\n", 0, false, "coalesce: want a boolean, got a string"},
      {"coalesce = 1\n", 0, false, "coalesce: want a boolean, got an integer"},
  };
  for (const Case& c : cases) {
    auto [keys, bad] = parse(c.doc);
    // count() gives the raw nanoseconds, so a unit mistaken by a factor of 1000 cannot pass.
    EXPECT_EQ(keys.poll.count(), c.ns) << c.doc;
    EXPECT_EQ(keys.coalesce, c.coalesce) << c.doc;
    EXPECT_EQ(bad.err.text(), c.err) << c.doc;
  }
}

// proxyTarget counts only with the proxy on; left open, it is the first TCP entry of listen.
TEST(StartKeysTest, ProxyAndItsTarget) {
  struct Case {
    std::string doc;
    // After a refusal both proxy and target are "", even when the proxy's own address was good, as
    // in the rows with ":3000" and a bad target.
    std::string proxy, target, err;
  };
  const std::vector<Case> cases = {
      {"buildCmd = \"true\"\n", "", "", ""},
      {"proxy = \"127.0.0.1:3000\"\nPROXYTARGET = \"127.0.0.1:8080\"\n", "127.0.0.1:3000",
       "127.0.0.1:8080", ""},
      {"proxy = 3000\n", "", "", "proxy: want a string, got an integer"},
      {"proxy = \"\"\nproxyTarget = [\"a\"]\n", "", "", ""},
      {"proxyTarget = \"nonsense\"\n", "", "", ""},
      {"proxy = \":3000\"\nproxyTarget = [\"a\"]\n", "", "",
       "proxyTarget: want a string, got an array"},
      {"proxy = \":3000\"\nproxyTarget = \"nohost\"\n", "", "",
       "listen tcp nohost: missing port in address"},
      {"proxy = \":3000\"\nlisten = [\"unix:/tmp/a.sock\", \"127.0.0.1:8080\", \":9090\"]\n",
       ":3000", "127.0.0.1:8080", ""},
      {"proxy = \":3000\"\nproxyTarget = \"\"\nlisten = [\":8080\"]\n", ":3000", ":8080", ""},
      {"proxy = \":3000\"\nproxyTarget = \":7000\"\nlisten = [\":8080\"]\n", ":3000", ":7000", ""},
      {"proxy = \":3000\"\nlisten = [\"unix:/tmp/a.sock\"]\n", "", "",
       "proxyTarget: required when listen has no TCP entry"},
      {"proxy = \":3000\"\n", "", "", "proxyTarget: required when listen has no TCP entry"},
  };
  for (const auto& c : cases) {
    auto [keys, bad] = parse(c.doc);
    EXPECT_EQ(keys.proxy, c.proxy) << c.doc;
    EXPECT_EQ(keys.proxyTarget, c.target) << c.doc;
    EXPECT_EQ(bad.err.text(), c.err) << c.doc;
  }
}

// With two bad values the key that comes first in the table is reported,
// wherever the file has it, in that key's form; nothing else is kept.
TEST(StartKeysTest, FirstBadKeyAndItsForm) {
  struct Case {
    std::string doc;
    std::string err;
    // True for the keys whose error is printed with the "ReadConfig failed" line and its hint; in
    // these rows listen and proxy are the ones that report the error alone.
    bool readConfigLine;
  } cases[] = {
      {"poll = 1\nstopSignal = \"x\"\n", "stopSignal: unknown signal \"x\"", true},
      {"proxy = 1\nlisten = 5\n", "listen: want an array of strings, got an integer", false},
      {"proxy = 1\ncoalesce = 2\n", "coalesce: want a boolean, got an integer", true},
      {"stopSignal = \"TERM\"\nproxy = 1\n", "proxy: want a string, got an integer", false},
      {"envFile = 1\nstopTimeout = \"x\"\n", "stopTimeout: invalid duration \"x\"", true},
  };
  // Most rows write the later key of the table first, so a check in file order would report the
  // wrong one: poll stands before stopSignal in the first document, yet stopSignal is named.
  for (const auto& c : cases) {
    auto [keys, bad] = parse(c.doc);
    EXPECT_EQ(bad.err.text(), c.err) << c.doc;
    EXPECT_EQ(bad.readConfigLine, c.readConfigLine) << c.doc;
    // The row with stopSignal = "TERM" gives this its point: the signal was accepted before proxy
    // was refused, and still has to go back to 0.
    EXPECT_EQ(keys.stopSignal, 0) << c.doc;
  }
}

// A file that cannot be read gives every key absent, silently: the first
// build's read reports it. A readable one is read as ParseStartKeys reads it.
TEST(ReadStartKeysTest, UnreadableFileGivesTheDefaults) {
  // Three files: none at all, one that is not valid TOML, and a good one. The good one shows that
  // the defaults of the other two come from the failed read and not from a read that never takes
  // place.
  for (const char* file : {"", "stopSignal = [\n", "poll = 100\ncoalesce = true\n"}) {
    TempDir dir;
    // "" means that no file is written, not that an empty one is.
    if (*file != '\0') {
      dir.Write(".frelvo.toml", file);
    }
    auto child = InChild([&] {
      ScopedCwd cwd(dir.path());
      StartKeys keys = FileSettings().ReadStartKeys();
      // The exit status carries the result out of the child. It has room for 0 to 255, so the poll
      // is reduced to milliseconds: 100 ms with coalesce on gives 100 + 1 = 101, and the defaults
      // give 0.
      _exit(keys.poll.count() / 1'000'000 + (keys.coalesce ? 1 : 0));
    });
    EXPECT_EQ(child.status, std::string(file).starts_with("poll") ? 101 : 0) << file;
    // Both streams are joined since neither may hold a word, whichever of the three files was
    // read.
    EXPECT_EQ(child.out + child.err, "") << file;
  }
}

// Here the search fails earlier than for a missing file: the working directory itself no longer
// exists, so a relative path cannot be made absolute. That too must give the defaults without a
// message.
TEST(ReadStartKeysTest, QuietWithoutAWorkingDirectory) {
  TempDir parent;
  const std::string gone = parent / "gone";
  std::filesystem::create_directory(gone);
  auto child = InChild([&] {
    ScopedCwd cwd(gone);
    // The directory can go only once the child is inside it, hence after ScopedCwd. The statuses
    // tell the failures apart: 4 means that the setup failed, 5 that the keys were not the
    // defaults.
    if (rmdir(gone.c_str()) != 0) {
      _exit(4);
    }
    StartKeys keys = FileSettings().ReadStartKeys();
    _exit(keys.listen.empty() && keys.poll.count() == 0 ? 0 : 5);
  });
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.status, 0);
}

// The read ends the process on a refused value, so each row runs in a child. The rows cover both
// forms: coalesce and stopSignal with the prefix and the hint, listen and proxyTarget with the
// error alone.
TEST(ReadStartKeysTest, BadValueEndsTheProcessWithItsFatalLine) {
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {"coalesce = \"yes\"\n",
       "TS ReadConfig failed: coalesce: want a boolean, got a string" + kHint},
      {"stopSignal = 99\n", "TS ReadConfig failed: stopSignal: unknown signal 99" + kHint},
      {"listen = 8080\n", "TS listen: want an array of strings, got an integer\n"},
      {"proxy = \":3000\"\n", "TS proxyTarget: required when listen has no TCP entry\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write(".frelvo.toml", c.file);
    auto child = InChild([&] {
      ScopedCwd cwd(dir.path());
      (void)FileSettings().ReadStartKeys();
      // Reached only when ReadStartKeys returns, that is, when the bad value was let through;
      // status 0 then fails the check for 1.
      _exit(0);
    });
    EXPECT_EQ(child.status, 1) << c.file;
    EXPECT_EQ(child.out, "") << c.file;
    // The time in the line differs from run to run, so the expected texts have TS in its place.
    EXPECT_EQ(MaskTimes(child.err), c.err) << c.file;
  }
}

}  // namespace
}  // namespace frelvo::config
