// Runs the built frelvo binary for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace frelvo::e2e {

// Path of the binary under test, from $FRELVO_BIN.
std::string FrelvoBin();

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes content to path() + "/" + name, creating parent directories; mode as given.
  void Write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

struct Result {
  std::string out;
  std::string err;
  int status;  // exit status, or 128 + signal number
};

// Runs frelvo with args in cwd (the current directory when empty), PWD set to
// cwd, extra "NAME=value" entries added to the environment, standard input
// from /dev/null, and waits for it.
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

// Occurrences of needle in haystack.
int Count(const std::string& haystack, const std::string& needle);

// Regex of the log line prefix "YYYY/MM/DD HH:MM:SS ".
extern const char* const kTimeRe;

// Replaces every log time prefix at the start of a line by "TS ".
std::string MaskTimes(const std::string& log);

}  // namespace frelvo::e2e
