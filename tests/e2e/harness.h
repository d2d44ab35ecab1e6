// Runs the built frelvo binary for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/banners.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace frelvo::e2e {

// The support library's fixtures, under the names the suites use.
using testing::Alive;
using testing::Count;
using testing::kBuiltText;
using testing::kRebuildingText;
using testing::kRunningNoticeText;
using testing::kTimeRe;
using testing::MaskTimes;
using testing::ProcStat;
using testing::ProcStatusField;
using testing::ReadFile;
using testing::ReadProcStat;
using testing::StopText;
using testing::TempDir;
using testing::WaitFor;

// Path of the binary under test, from $FRELVO_BIN.
std::string FrelvoBin();

struct Result {
  std::string out;
  std::string err;
  int status;  // exit status, or 128 + signal number
};

// Runs frelvo with args in cwd (the current directory when empty), PWD set to
// cwd, extra "NAME=value" entries added to the environment (a bare "NAME"
// removes NAME), standard input from /dev/null, and waits for it.
Result RunFrelvo(const std::vector<std::string>& args, const std::string& cwd = "",
                 const std::vector<std::string>& extraEnv = {});

// frelvo started in a process group of its own, its output going to files.
// The destructor kills the whole group.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& cwd,
             const std::vector<std::string>& extraEnv = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // Polls until needle occurs at least count times in the stream, or the deadline passes.
  bool WaitOut(const std::string& needle, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitErr(const std::string& needle, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits for the process to end by itself; returns its status as in Result, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends sig to the whole group.
  void SignalGroup(int sig) const;

 private:
  TempDir logs_;  // first: the paths below live in it
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

// The whole HTTP/1.0 response to "GET /" from 127.0.0.1:port on a fresh
// connection, each step bounded by 2 s; "" when nothing answers. A
// non-empty accept is sent as the Accept header.
std::string HttpGet(int port, const std::string& accept = "");

}  // namespace frelvo::e2e
