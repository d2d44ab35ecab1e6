// The configuration file: the accessor that reads it and the initialiser that writes it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/start_keys.h"
#include "config/store.h"
#include "filter/filter.h"
#include "platform/error.h"

namespace frelvo::config {

// The keys that decide which changes count, read together so that one edit
// of the file changes them together. The default is every key absent.
struct ChangeKeys {
  filter::FileFilter files;  // includeFile and excludeFile
  bool atomicSaves = false;  // a file moved into a watched directory counts as its write
  bool removals = false;     // a file removed or renamed away counts as a write
  // restartFile and reloadFile: a counted change whose path matches one of
  // these needs only a restart, or only a reload of the proxy's pages.
  std::vector<filter::Glob> restartFiles, reloadFiles;
};

// The keys read again before every cycle, as the rebuild cycle and the
// registration read them: an edit counts from the next cycle. (The keys read
// once, at start, are StartKeys.) The tool's are FileSettings; tests hand in
// fixed values.
class Settings {
 public:
  virtual ~Settings() = default;
  // The value of buildCmd, runCmd or projectDir; "" when the key is missing.
  virtual std::string GetBuildCmd() = 0;
  virtual std::string GetRunCmd() = 0;
  virtual std::string GetProjectDir() = 0;
  // The value of excludeDir as a list of names.
  virtual std::vector<std::string> GetExcludeDirs() = 0;
  // The preBuild command lines, read like buildCmd before every build: none
  // when the key is missing.
  virtual std::vector<std::string> GetPreBuild() { return {}; }

  // includeFile, excludeFile and atomicSaves; none when the file cannot be
  // read (the cycle's own read reports that). The default: all absent.
  virtual std::optional<ChangeKeys> GetChangeKeys() { return ChangeKeys(); }
};

// Whether name, a base name, is one that the configuration file is looked up
// by in the working directory: .frelvo.json, .frelvo.toml, …, .frelvo.
bool IsConfigFileName(std::string_view name);

// .frelvo.toml (or a better candidate) in the working directory. Every call
// finds and reads the file afresh, so an edit counts at the next call; bytes
// that this instance parsed last reuse that parse, and a file that stat shows
// unchanged since a settled read is not read again. A file that cannot be read
// ends the process with the fatal "ReadConfig failed" line, so the getters
// cannot fail. The getters may be called from several threads at once.
class FileSettings final : public Settings {
 public:
  std::string GetBuildCmd() override;
  std::string GetRunCmd() override;
  std::string GetProjectDir() override;
  std::vector<std::string> GetExcludeDirs() override;
  // A value that is not an array of strings ends the process with the fatal
  // "ReadConfig failed" line: "preBuild: want an array of strings, got a string".
  std::vector<std::string> GetPreBuild() override;
  // Read at every call, quietly: a file that cannot be read gives none. A
  // value of the wrong type or a bad pattern ends the process with the fatal
  // "ReadConfig failed" line naming it: "includeFile: want an array of
  // strings, got a string", "excludeFile: bad pattern \"*.[ch\": unterminated
  // [", "atomicSaves: want a boolean, got an integer" (removals alike); so does reloadFile
  // without the proxy key, whose pages it reloads: "reloadFile: needs the
  // proxy key".
  std::optional<ChangeKeys> GetChangeKeys() override;

  // The start keys, with one read of the file: every key absent when the
  // file cannot be read at all (the first build's read reports that as
  // always). A value that is not accepted ends the process at once with its
  // fatal line (ExitForBadStartKey).
  StartKeys ReadStartKeys();

  // Runs beforeExit right before the fatal "ReadConfig failed" line, so the
  // tool can stop the program it started. Set it before other threads read.
  void SetBeforeFatal(std::function<void()> beforeExit) { beforeFatal_ = std::move(beforeExit); }

 private:
  // A store set up to find the file, not read yet.
  static Store newStore();
  // The file's values, or none when the working directory cannot be
  // determined or the file cannot be read; writes nothing.
  std::optional<Store> readQuietly();
  // The fatal "ReadConfig failed" line for err, after beforeFatal_.
  [[noreturn]] void fatal(const platform::Error& err);
  // A store holding the file's values; ends the process when it cannot be read.
  Store readConf();
  // The command line under key; one holding a NUL ends the tool.
  std::string commandLine(std::string_view key);

  LastParse lastParse_;
  std::function<void()> beforeFatal_;
};

// The fatal "ReadConfig failed" line for err, with its hint to run initconf.
[[noreturn]] void ReadConfigFatal(const platform::Error& err);

// Writes the default .frelvo.toml into the working directory unless that
// name exists, which counts as success. A file that cannot be created or
// written completely is removed again and the error returned, e.g.
// "open /dir/.frelvo.toml: read-only file system".
platform::Error InitConf();

}  // namespace frelvo::config
