// The configuration file: the accessor that reads it and the initialiser that writes it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/store.h"
#include "platform/error.h"

namespace frelvo::config {

// The four settings of the configuration file, as the rebuild cycle and the
// registration read them. The tool's are FileSettings; tests hand in fixed values.
class Settings {
 public:
  virtual ~Settings() = default;
  // The value of buildCmd, runCmd or projectDir; "" when the key is missing.
  virtual std::string GetBuildCmd() = 0;
  virtual std::string GetRunCmd() = 0;
  virtual std::string GetProjectDir() = 0;
  // The value of excludeDir as a list of names.
  virtual std::vector<std::string> GetExcludeDirs() = 0;
  // The value of coalesce, read once at start; false when absent.
  virtual bool GetCoalesce() { return false; }
};

// .frelvo.toml (or a better candidate) in the working directory. Every call
// finds and reads the file afresh, so an edit counts at the next call; bytes
// that this instance parsed last reuse that parse. A file that cannot be read
// ends the process with the fatal "ReadConfig failed" line, so the getters
// cannot fail. The getters may be called from several threads at once.
class FileSettings final : public Settings {
 public:
  std::string GetBuildCmd() override;
  std::string GetRunCmd() override;
  std::string GetProjectDir() override;
  std::vector<std::string> GetExcludeDirs() override;

  // The entries of the listen key, read once when the tool starts: empty when
  // the key is missing or its array empty, or when the file cannot be read at
  // all (the first build's read reports that as always). A value that is not
  // an array of strings is an error: "listen: want an array of strings, got
  // an integer", "listen: want an array of strings, entry 2 is a boolean".
  std::pair<std::vector<std::string>, platform::Error> GetListen();

  // The coalesce key, read once at start: false when it is missing or the
  // file cannot be read at all (the first build's read reports that as
  // always). A value that is not a
  // boolean ends the process with the fatal "ReadConfig failed" line, naming
  // the key and the value's type ("coalesce: want a boolean, got a string").
  bool GetCoalesce() override;

  // Runs beforeExit right before the fatal "ReadConfig failed" line, so the
  // tool can stop the program it started. Set it before other threads read.
  void SetBeforeFatal(std::function<void()> beforeExit) { beforeFatal_ = std::move(beforeExit); }

 private:
  // A store set up to find the file, not read yet.
  static Store newStore();
  // A store holding the file's values; ends the process when it cannot be read.
  Store readConf();
  // The fatal "ReadConfig failed" line for err, after beforeFatal_.
  [[noreturn]] void fatalRead(const platform::Error& err);

  LastParse lastParse_;
  std::function<void()> beforeFatal_;
};

// Writes the default .frelvo.toml into the working directory unless that
// name exists, which counts as success. A file that cannot be created or
// written completely is removed again and the error returned, e.g.
// "open /dir/.frelvo.toml: read-only file system".
platform::Error InitConf();

}  // namespace frelvo::config
