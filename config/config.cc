// The configuration accessor and the initialiser.
#include "config/config.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdint>

#include "config/duration.h"
#include "config/signal_name.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/quote.h"

namespace frelvo::config {

namespace {

// The TOML type of node with its article, for the listen key's error.
std::string_view typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a local date";
    case toml::node_type::time:
      return "a local time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "no value";
  }
}

// The strings of key's array, each through make; the error names the key
// and the entry, or what make refused.
template <typename T, typename Make>
platform::Error stringArray(const Store& store, std::string_view key, std::vector<T>& out,
                            Make make) {
  const toml::node* node = store.Get(key);
  if (node == nullptr) {
    return platform::Error();
  }
  const toml::array* arr = node->as_array();
  if (arr == nullptr) {
    return platform::Errorf("{}: want an array of strings, got {}", key, typeName(*node));
  }
  for (size_t i = 0; i < arr->size(); ++i) {
    const auto* str = (*arr)[i].as_string();
    if (str == nullptr) {
      return platform::Errorf("{}: want an array of strings, entry {} is {}", key, i + 1,
                              typeName((*arr)[i]));
    }
    if (auto err = make(str->get(), out)) {
      return platform::Errorf("{}: {}", key, err);
    }
  }
  return platform::Error();
}

platform::Error addGlob(const std::string& text, std::vector<filter::Glob>& out) {
  auto [glob, err] = filter::Glob::Compile(text);
  if (err) {
    return platform::Errorf("bad pattern {}: {}", platform::Quote(text), err);
  }
  out.push_back(std::move(glob));
  return platform::Error();
}

// The shortest poll interval: a scan of a large tree takes tens of
// milliseconds, and a shorter interval would keep a core busy.
constexpr std::chrono::milliseconds kMinPoll{50};

// The interval that a poll value stands for.
std::pair<std::chrono::nanoseconds, platform::Error> pollInterval(const toml::node& node) {
  std::chrono::nanoseconds interval;
  std::string shown;
  if (const auto* ms = node.as_integer()) {
    const int64_t v = ms->get();
    shown = fmt::format("{} (milliseconds)", v);
    if (v > INT64_MAX / 1'000'000) {
      return {{}, platform::Errorf("poll: {} is out of range", shown)};
    }
    interval = std::chrono::milliseconds(v);
  } else if (const auto* str = node.as_string()) {
    std::optional<std::chrono::nanoseconds> d = ParseDuration(str->get());
    if (!d) {
      return {{}, platform::Errorf("poll: invalid duration {}", platform::Quote(str->get()))};
    }
    interval = *d;
    shown = platform::Quote(str->get());
  } else {
    return {
        {},
        platform::Errorf("poll: want milliseconds or a duration string, got {}", typeName(node))};
  }
  if (interval < kMinPoll) {
    return {{}, platform::Errorf("poll: {} is below the minimum of 50ms", shown)};
  }
  return {interval, platform::Error()};
}

}  // namespace

bool IsConfigFileName(std::string_view name) {
  return Store::IsCandidate(".frelvo", name);
}

Store FileSettings::newStore() {
  Store store;
  store.SetConfigName(".frelvo");
  store.SetConfigType("toml");
  store.AddConfigPath(".");
  return store;
}

void FileSettings::fatal(const platform::Error& err) {
  if (beforeFatal_) {
    beforeFatal_();
  }
  ReadConfigFatal(err);
}

Store FileSettings::readConf() {
  Store store = newStore();
  if (platform::Error err = store.ReadInConfig(&lastParse_)) {
    fatal(err);
  }
  return store;
}

std::optional<Store> FileSettings::readQuietly() {
  // Without a working directory the store would write its two ERROR lines.
  if (platform::Getwd().second) {
    return std::nullopt;
  }
  Store store = newStore();
  if (store.ReadInConfig(&lastParse_)) {
    return std::nullopt;
  }
  return store;
}

void ReadConfigFatal(const platform::Error& err) {
  // The hint's wording ("you need run command") is fixed output, kept as it is on purpose.
  platform::Fatalf(
      "ReadConfig failed: {}\nyou need run command \"frelvo initconf\" to initialize the "
      "configuration first!",
      err);
}

const toml::node* FileSettings::optionalKey(Store& store, std::string_view key) {
  std::optional<Store> read = readQuietly();
  if (!read) {
    return nullptr;
  }
  store = std::move(*read);
  return store.Get(key);
}

std::pair<int, platform::Error> FileSettings::GetStopSignal() {
  Store store;
  const toml::node* node = optionalKey(store, "stopSignal");
  if (node == nullptr) {
    return {0, platform::Error()};
  }
  std::optional<int> sig;
  if (const auto* str = node->as_string()) {
    sig = ParseSignal(str->get());
    if (!sig) {
      return {0, platform::Errorf("stopSignal: unknown signal {}", platform::Quote(str->get()))};
    }
  } else if (const auto* num = node->as_integer()) {
    if (num->get() >= 1 && num->get() <= 64) {
      sig = static_cast<int>(num->get());
    } else {
      return {0, platform::Errorf("stopSignal: unknown signal {}", num->get())};
    }
  } else {
    return {0,
            platform::Errorf("stopSignal: want a signal name or number, got {}", typeName(*node))};
  }
  return {*sig, platform::Error()};
}

std::pair<std::optional<std::chrono::milliseconds>, platform::Error>
FileSettings::GetStopTimeout() {
  Store store;
  const toml::node* node = optionalKey(store, "stopTimeout");
  if (node == nullptr) {
    return {std::nullopt, platform::Error()};
  }
  if (const auto* num = node->as_integer()) {
    if (num->get() < 0) {
      return {std::nullopt, platform::Errorf("stopTimeout: negative duration {}", num->get())};
    }
    return {std::chrono::milliseconds(num->get()), platform::Error()};
  }
  const auto* str = node->as_string();
  if (str == nullptr) {
    return {std::nullopt,
            platform::Errorf(
                "stopTimeout: want a duration string or an integer of milliseconds, got {}",
                typeName(*node))};
  }
  std::optional<std::chrono::nanoseconds> d = ParseDuration(str->get());
  if (!d) {
    return {std::nullopt,
            platform::Errorf("stopTimeout: invalid duration {}", platform::Quote(str->get()))};
  }
  if (d->count() < 0) {
    return {std::nullopt,
            platform::Errorf("stopTimeout: negative duration {}", platform::Quote(str->get()))};
  }
  // Waits are counted in milliseconds: a part of one counts as a whole.
  return {std::chrono::ceil<std::chrono::milliseconds>(*d), platform::Error()};
}

std::pair<std::chrono::nanoseconds, platform::Error> FileSettings::GetPoll() {
  Store store;
  const toml::node* node = optionalKey(store, "poll");
  if (node == nullptr) {
    return {};
  }
  return pollInterval(*node);
}

std::pair<std::string, platform::Error> FileSettings::GetEnvFile() {
  return startString("envFile");
}

std::string FileSettings::GetBuildCmd() {
  return readConf().GetString("buildCmd");
}

std::string FileSettings::GetRunCmd() {
  return readConf().GetString("runCmd");
}

std::string FileSettings::GetProjectDir() {
  return readConf().GetString("projectDir");
}

std::vector<std::string> FileSettings::GetExcludeDirs() {
  return readConf().GetStringSlice("excludeDir");
}

std::vector<std::string> FileSettings::GetPreBuild() {
  std::vector<std::string> lines;
  auto add = [](const std::string& line, std::vector<std::string>& out) {
    out.push_back(line);
    return platform::Error();
  };
  if (auto err = stringArray(readConf(), "preBuild", lines, add)) {
    fatal(err);
  }
  return lines;
}

std::optional<ChangeKeys> FileSettings::GetChangeKeys() {
  std::optional<Store> store = readQuietly();
  if (!store) {
    return std::nullopt;
  }
  std::vector<filter::Glob> include, exclude;
  if (auto err = stringArray(*store, "includeFile", include, addGlob)) {
    fatal(err);
  }
  if (auto err = stringArray(*store, "excludeFile", exclude, addGlob)) {
    fatal(err);
  }
  ChangeKeys keys;
  if (auto err = stringArray(*store, "restartFile", keys.restartFiles, addGlob)) {
    fatal(err);
  }
  if (auto err = stringArray(*store, "reloadFile", keys.reloadFiles, addGlob)) {
    fatal(err);
  }
  // Only the proxy can reload a page: without it such a save would show nowhere.
  if (!keys.reloadFiles.empty() && store->Get("proxy") == nullptr) {
    fatal(platform::Error::New("reloadFile: needs the proxy key"));
  }
  keys.files = filter::FileFilter(std::move(include), std::move(exclude));
  if (const toml::node* node = store->Get("atomicSaves")) {
    const auto* value = node->as_boolean();
    if (value == nullptr) {
      fatal(platform::Errorf("atomicSaves: want a boolean, got {}", typeName(*node)));
    }
    keys.atomicSaves = value->get();
  }
  if (const toml::node* node = store->Get("removals")) {
    const auto* value = node->as_boolean();
    if (value == nullptr) {
      fatal(platform::Errorf("removals: want a boolean, got {}", typeName(*node)));
    }
    keys.removals = value->get();
  }
  return keys;
}

std::pair<std::vector<std::string>, platform::Error> FileSettings::GetListen() {
  std::optional<Store> store = readQuietly();
  if (!store) {
    return {};
  }
  std::vector<std::string> entries;
  auto add = [](const std::string& entry, std::vector<std::string>& out) {
    out.push_back(entry);
    return platform::Error();
  };
  if (auto err = stringArray(*store, "listen", entries, add)) {
    return {{}, err};
  }
  return {entries, platform::Error()};
}

std::pair<std::string, platform::Error> FileSettings::startString(std::string_view key) {
  Store store;
  const toml::node* node = optionalKey(store, key);
  if (node == nullptr) {
    return {};
  }
  const auto* str = node->as_string();
  if (str == nullptr) {
    return {{}, platform::Errorf("{}: want a string, got {}", key, typeName(*node))};
  }
  return {str->get(), platform::Error()};
}

std::pair<std::string, platform::Error> FileSettings::GetProxy() {
  return startString("proxy");
}

std::pair<std::string, platform::Error> FileSettings::GetProxyTarget() {
  return startString("proxyTarget");
}

std::pair<std::string, platform::Error> FileSettings::GetShell() {
  Store store;
  const toml::node* node = optionalKey(store, "shell");
  if (node == nullptr) {
    return {};
  }
  const auto* str = node->as_string();
  if (str == nullptr) {
    return {{}, platform::Errorf("shell: want a string, got {}", typeName(*node))};
  }
  // An empty name would fail every build and start alike; say so once, at start.
  if (str->get().empty()) {
    return {{}, platform::Error::New("shell: want a program name or path, got an empty string")};
  }
  return {str->get(), platform::Error()};
}

bool FileSettings::startBool(std::string_view key) {
  Store store;
  // Read at start: an unreadable file is the first build's to report, as always.
  const toml::node* node = optionalKey(store, key);
  if (node == nullptr) {
    return false;
  }
  if (const auto* value = node->as_boolean()) {
    return value->get();
  }
  fatal(platform::Errorf("{}: want a boolean, got {}", key, typeName(*node)));
}

bool FileSettings::GetCoalesce() {
  return startBool("coalesce");
}

bool FileSettings::GetGitignore() {
  return startBool("gitignore");
}

bool FileSettings::GetClearScreen() {
  return startBool("clearScreen");
}

std::pair<ProgramExit, platform::Error> FileSettings::GetProgramExit() {
  Store store;
  const toml::node* node = optionalKey(store, "programExit");
  if (node == nullptr) {
    return {ProgramExit::kNone, platform::Error()};
  }
  const auto* str = node->as_string();
  if (str == nullptr) {
    return {ProgramExit::kNone,
            platform::Errorf("programExit: want a string, got {}", typeName(*node))};
  }
  if (str->get() == "report") {
    return {ProgramExit::kReport, platform::Error()};
  }
  if (str->get() == "restart") {
    return {ProgramExit::kRestart, platform::Error()};
  }
  return {ProgramExit::kNone, platform::Errorf(R"(programExit: want "report" or "restart", got {})",
                                               platform::Quote(str->get()))};
}

platform::Error InitConf() {
  const std::string tmpPath = "tmp/";
  const std::string tmpBin = "tmp_bin";

  auto [path, absErr] = platform::Abs(".frelvo.toml");
  if (absErr) {
    platform::Logf("get configfile abs path failed:{}", absErr);  // no blank after ":", on purpose
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      platform::Error err =
          platform::Errorf("Lstat failed: {}", platform::PathError("lstat", path, errno));
      platform::Logf("{}", err);
      return err;
    }
    platform::Log("create config file:", ".frelvo.toml");
  }

  Store store;
  store.AddConfigPath(".");
  store.SetConfigName(".frelvo");
  store.SetConfigType("toml");
  store.Set("buildCmd", "go build -o " + tmpPath + tmpBin);
  store.Set("runCmd", tmpPath + tmpBin);

  auto [wd, err] = platform::Getwd();
  if (err) {
    return platform::Errorf("Getwd faied: {}", err);  // "faied": the fixed text, on purpose
  }
  store.Set("projectDir", wd);
  store.Set("excludeDir", std::vector<std::string>{".git", "tmp", "docs", "vendor"});

  // A name that is taken, even by a dangling link, is left alone.
  if (Store::WriteResult res = store.SafeWriteConfig(); !res.nameTaken && res.err) {
    return res.err;
  }
  return platform::Error();
}

}  // namespace frelvo::config
