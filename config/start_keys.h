// The start keys: the optional keys read once, when the tool starts, into one
// value. A later edit of them changes nothing until the tool starts again.
#pragma once

#include <toml++/toml.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace frelvo::config {

// What the tool does when the program ends by itself: nothing (the key
// absent), log the end, or log it and start the program again.
enum class ProgramExit { kNone, kReport, kRestart };

// Each field holds its key's absent value when the key is missing. A new
// start key is a field here and a row in start_keys.cc's table.
struct StartKeys {
  std::vector<std::string> listen;  // the held sockets' entries, each a valid address
  int stopSignal = 0;               // a signal number; 0: the default (SIGINT)
  std::optional<std::chrono::milliseconds> stopTimeout;
  std::string envFile;               // as written; "" for none
  std::chrono::nanoseconds poll{0};  // at least 50 ms; zero: inotify
  bool coalesce = false;
  std::string proxy;  // the browser proxy's address; "" for no proxy
  // With proxy: the program's HTTP address, given or else the first TCP
  // entry of listen. Without proxy: "", whatever the file says.
  std::string proxyTarget;
  // The shell program that runs each command line as SHELL -c LINE, as
  // written; "" for none: lines are cut at blanks.
  std::string shell;
  ProgramExit programExit = ProgramExit::kNone;
  bool gitignore = false;    // what git ignores does not count
  bool clearScreen = false;  // the terminal is cleared before each cycle
};

// A value that a start key does not accept, and how it ends the tool.
struct BadStartKey {
  platform::Error err;  // none when every value is accepted
  // With the "ReadConfig failed" line and its hint to run initconf; else
  // the error alone.
  bool readConfigLine = false;
};

// The start keys of a parsed document (keys lower-cased, as ParseConfig
// leaves them). Only the top level counts. On the first value that is not
// accepted, in the order of the keys' table, the keys are the defaults and
// the error says why, e.g. `stopSignal: unknown signal "SIGFOO"`, "poll: 10
// (milliseconds) is below the minimum of 50ms", "proxyTarget: required when
// listen has no TCP entry".
std::pair<StartKeys, BadStartKey> ParseStartKeys(const toml::table& doc);

// Ends the process with bad's fatal line.
[[noreturn]] void ExitForBadStartKey(const BadStartKey& bad);

}  // namespace frelvo::config
