// The configuration file: the accessor that reads it and the initialiser that writes it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What the tool does when the program ends by itself: nothing (the key
// absent), log the end, or log it and start the program again.
enum class ProgramExit { kNone, kReport, kRestart };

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
  // The preBuild command lines, read like buildCmd before every build: none
  // when the key is missing.
  virtual std::vector<std::string> GetPreBuild() { return {}; }

  // The optional keys of the stop and the start of a program, read once when
  // the tool starts. Each gives its absent value (here, the defaults) when the
  // key is missing, and an error naming the key and the value when that is
  // not accepted.
  // stopSignal, a signal name or number: 0 when absent.
  virtual std::pair<int, platform::Error> GetStopSignal() { return {0, platform::Error()}; }
  // stopTimeout, a duration string or an integer of milliseconds: nothing when absent.
  virtual std::pair<std::optional<std::chrono::milliseconds>, platform::Error> GetStopTimeout() {
    return {std::nullopt, platform::Error()};
  }
  // envFile, a path: "" when absent.
  virtual std::pair<std::string, platform::Error> GetEnvFile() { return {"", platform::Error()}; }
  // includeFile, excludeFile and atomicSaves; none when the file cannot be
  // read (the cycle's own read reports that). The default: all absent.
  virtual std::optional<ChangeKeys> GetChangeKeys() { return ChangeKeys(); }
  // The proxy and proxyTarget keys, read once when the tool starts: the
  // address the browser proxy serves on and the program's HTTP address, ""
  // when the key is missing (or the file cannot be read at all, which the
  // first build's read reports). A value that is not a string is an error:
  // "proxy: want a string, got an integer".
  virtual std::pair<std::string, platform::Error> GetProxy() { return {}; }
  virtual std::pair<std::string, platform::Error> GetProxyTarget() { return {}; }
  // poll, milliseconds or a duration string of at least 50 ms: zero when
  // absent, which means watching with inotify.
  virtual std::pair<std::chrono::nanoseconds, platform::Error> GetPoll() { return {}; }
  // The value of coalesce, read once at start; false when absent.
  virtual bool GetCoalesce() { return false; }
  // shell, read once at start: the shell program that runs each command line
  // as SHELL -c LINE; "" when absent, which means lines cut at blanks.
  virtual std::pair<std::string, platform::Error> GetShell() { return {}; }
  // programExit, read once at start: kNone when absent.
  virtual std::pair<ProgramExit, platform::Error> GetProgramExit() { return {}; }
  // gitignore and clearScreen, read once at start: false when absent.
  virtual bool GetGitignore() { return false; }
  virtual bool GetClearScreen() { return false; }
};

// Whether name, a base name, is one that the configuration file is looked up
// by in the working directory: .frelvo.json, .frelvo.toml, …, .frelvo.
bool IsConfigFileName(std::string_view name);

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
  // A value that is not an array of strings ends the process with the fatal
  // "ReadConfig failed" line: "preBuild: want an array of strings, got a string".
  std::vector<std::string> GetPreBuild() override;
  // Absent also when the file cannot be read at all, as for GetListen.
  // Errors: `stopSignal: unknown signal "SIGFOO"`, "stopSignal: unknown signal
  // 99", "stopSignal: want a signal name or number, got a boolean",
  // `stopTimeout: invalid duration "3x"`, `stopTimeout: negative duration
  // "-1s"`, "stopTimeout: want a duration string or an integer of
  // milliseconds, got a float", "envFile: want a string, got an integer".
  std::pair<int, platform::Error> GetStopSignal() override;
  std::pair<std::optional<std::chrono::milliseconds>, platform::Error> GetStopTimeout() override;
  std::pair<std::string, platform::Error> GetEnvFile() override;

  // Read at every call, quietly: a file that cannot be read gives none. A
  // value of the wrong type or a bad pattern ends the process with the fatal
  // "ReadConfig failed" line naming it: "includeFile: want an array of
  // strings, got a string", "excludeFile: bad pattern \"*.[ch\": unterminated
  // [", "atomicSaves: want a boolean, got an integer" (removals alike); so
  // does reloadFile without the proxy key, whose pages it reloads:
  // "reloadFile: needs the proxy key".
  std::optional<ChangeKeys> GetChangeKeys() override;

  // The entries of the listen key, read once when the tool starts: empty when
  // the key is missing or its array empty, or when the file cannot be read at
  // all (the first build's read reports that as always). A value that is not
  // an array of strings is an error: "listen: want an array of strings, got
  // an integer", "listen: want an array of strings, entry 2 is a boolean".
  std::pair<std::vector<std::string>, platform::Error> GetListen();

  std::pair<std::string, platform::Error> GetProxy() override;
  std::pair<std::string, platform::Error> GetProxyTarget() override;
  // The poll key, read once at start: milliseconds as an integer, or a
  // duration string ("500ms", "1s"), at least 50 ms. Zero when the key is
  // missing, or when the file cannot be read at all, as for GetListen.
  // Errors: `poll: invalid duration "fast"`, `poll: "10ms" is below the
  // minimum of 50ms`, "poll: 10 (milliseconds) is below the minimum of 50ms",
  // "poll: want milliseconds or a duration string, got a boolean".
  std::pair<std::chrono::nanoseconds, platform::Error> GetPoll() override;
  // The coalesce key, read once at start: false when it is missing or the
  // file cannot be read at all (the first build's read reports that as
  // always). A value that is not a boolean ends the process with the fatal
  // "ReadConfig failed" line, naming the key and the value's type
  // ("coalesce: want a boolean, got a string").
  bool GetCoalesce() override;
  // The shell key, read once at start, as GetProxy. Errors: "shell: want a
  // string, got an integer", "shell: want a program name or path, got an
  // empty string".
  std::pair<std::string, platform::Error> GetShell() override;
  // The programExit key, read once at start, "report" or "restart". Errors:
  // `programExit: want "report" or "restart", got "again"`, "programExit:
  // want a string, got a boolean".
  std::pair<ProgramExit, platform::Error> GetProgramExit() override;
  // Read once at start, as GetCoalesce, with its fatal line for a value that
  // is not a boolean ("gitignore: want a boolean, got a string").
  bool GetGitignore() override;
  bool GetClearScreen() override;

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
  // The node of an optional key read at start: null when the key is missing
  // or the file cannot be read. Keeps store alive for the node.
  const toml::node* optionalKey(Store& store, std::string_view key);
  // A string key read once at start, as GetProxy describes.
  std::pair<std::string, platform::Error> startString(std::string_view key);
  // A boolean key read once at start, as GetCoalesce describes.
  bool startBool(std::string_view key);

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
