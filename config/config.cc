// The configuration accessor and the initialiser.
#include "config/config.h"

#include <errno.h>
#include <sys/stat.h>

#include "platform/log.h"
#include "platform/path.h"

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

}  // namespace

Store FileSettings::newStore() {
  Store store;
  store.SetConfigName(".frelvo");
  store.SetConfigType("toml");
  store.AddConfigPath(".");
  return store;
}

void FileSettings::fatalRead(const platform::Error& err) {
  if (beforeFatal_) {
    beforeFatal_();
  }
  // The hint's wording ("you need run command") is fixed output, kept as it is on purpose.
  platform::Fatalf(
      "ReadConfig failed: {}\nyou need run command \"frelvo initconf\" to initialize the "
      "configuration first!",
      err);
}

Store FileSettings::readConf() {
  Store store = newStore();
  if (platform::Error err = store.ReadInConfig(&lastParse_)) {
    fatalRead(err);
  }
  return store;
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

std::pair<std::vector<std::string>, platform::Error> FileSettings::GetListen() {
  Store store = newStore();
  if (store.ReadInConfig(&lastParse_)) {
    return {};
  }
  const toml::node* node = store.Get("listen");
  if (node == nullptr) {
    return {};
  }
  const toml::array* arr = node->as_array();
  if (arr == nullptr) {
    return {{}, platform::Errorf("listen: want an array of strings, got {}", typeName(*node))};
  }
  std::vector<std::string> entries;
  for (size_t i = 0; i < arr->size(); ++i) {
    const auto* str = (*arr)[i].as_string();
    if (str == nullptr) {
      return {{},
              platform::Errorf("listen: want an array of strings, entry {} is {}", i + 1,
                               typeName((*arr)[i]))};
    }
    entries.push_back(str->get());
  }
  return {entries, platform::Error()};
}

bool FileSettings::GetCoalesce() {
  Store store = newStore();
  if (store.ReadInConfig(&lastParse_)) {
    return false;  // read at start: the first build's read reports it as always
  }
  const toml::node* node = store.Get("coalesce");
  if (node == nullptr) {
    return false;
  }
  if (const auto* value = node->as_boolean()) {
    return value->get();
  }
  fatalRead(platform::Errorf("coalesce: want a boolean, got {}", typeName(*node)));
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
