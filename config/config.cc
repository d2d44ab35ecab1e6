// The configuration accessor and the initialiser.
#include "config/config.h"

#include <errno.h>
#include <sys/stat.h>

#include "config/key_values.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/quote.h"

namespace frelvo::config {

namespace {

platform::Error addGlob(const std::string& text, std::vector<filter::Glob>& out) {
  auto [glob, err] = filter::Glob::Compile(text);
  if (err) {
    return platform::Errorf("bad pattern {}: {}", platform::Quote(text), err);
  }
  out.push_back(std::move(glob));
  return platform::Error();
}

}  // namespace

bool IsConfigFileName(std::string_view name) {
  return Store::IsCandidate(".frelvo", name);
}

Store FileSettings::newStore(std::string_view dir) {
  Store store;
  store.SetConfigName(".frelvo");
  store.SetConfigType("toml");
  store.AddConfigPath(dir);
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
  // Without a working directory the store would write its two ERROR lines;
  // with one, the store searches it without asking for it again.
  auto [wd, err] = platform::Getwd();
  if (err) {
    return std::nullopt;
  }
  Store store = newStore(wd);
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

std::string FileSettings::commandLine(std::string_view key) {
  std::string line = readConf().GetString(key);
  // A program's arguments end at a NUL: the line would run cut short.
  if (line.find('\0') != std::string::npos) {
    fatal(platform::Errorf("{}: want a command line without NUL bytes, got {}", key,
                           platform::Quote(line)));
  }
  return line;
}

std::string FileSettings::GetBuildCmd() {
  return commandLine("buildCmd");
}

std::string FileSettings::GetRunCmd() {
  return commandLine("runCmd");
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
  if (auto err = StringArray(readConf().Get("preBuild"), "preBuild", lines, add)) {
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
  if (auto err = StringArray(store->Get("includeFile"), "includeFile", include, addGlob)) {
    fatal(err);
  }
  if (auto err = StringArray(store->Get("excludeFile"), "excludeFile", exclude, addGlob)) {
    fatal(err);
  }
  ChangeKeys keys;
  if (auto err =
          StringArray(store->Get("restartFile"), "restartFile", keys.restartFiles, addGlob)) {
    fatal(err);
  }
  if (auto err = StringArray(store->Get("reloadFile"), "reloadFile", keys.reloadFiles, addGlob)) {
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
      fatal(platform::Errorf("atomicSaves: want a boolean, got {}", TypeName(*node)));
    }
    keys.atomicSaves = value->get();
  }
  if (const toml::node* node = store->Get("removals")) {
    const auto* value = node->as_boolean();
    if (value == nullptr) {
      fatal(platform::Errorf("removals: want a boolean, got {}", TypeName(*node)));
    }
    keys.removals = value->get();
  }
  return keys;
}

StartKeys FileSettings::ReadStartKeys() {
  std::optional<Store> store = readQuietly();
  if (!store) {
    return StartKeys();
  }
  auto [keys, bad] = ParseStartKeys(store->Document());
  if (bad.err) {
    ExitForBadStartKey(bad);
  }
  return keys;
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
