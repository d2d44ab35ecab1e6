// The configuration accessor and the initialiser.
#include "config/config.h"

#include <errno.h>
#include <sys/stat.h>

#include "platform/log.h"
#include "platform/path.h"

namespace frelvo::config {

buildConfig New() {
  return buildConfig();
}

std::pair<buildConfig*, platform::Error> buildConfig::readConf() {
  store_.SetConfigName(".frelvo");
  store_.SetConfigType("toml");
  store_.AddConfigPath(".");
  if (platform::Error err = store_.ReadInConfig()) {
    platform::Fatalf(
        "ReadConfig failed: {}\nyou need run command \"frelvo initconf\" to initialize the "
        "configuration first!",
        err);
  }
  return {this, platform::Error()};
}

std::pair<std::string, platform::Error> buildConfig::GetBuildCmd() {
  auto [conf, err] = readConf();
  if (err) {
    return {"", err};
  }
  return {conf->store_.GetString("buildCmd"), platform::Error()};
}

std::pair<std::string, platform::Error> buildConfig::GetRunCmd() {
  auto [conf, err] = readConf();
  if (err) {
    return {"", err};
  }
  return {conf->store_.GetString("runCmd"), platform::Error()};
}

std::pair<std::string, platform::Error> buildConfig::GetProjectDir() {
  auto [conf, err] = readConf();
  if (err) {
    return {"", err};
  }
  return {conf->store_.GetString("projectDir"), platform::Error()};
}

std::pair<std::vector<std::string>, platform::Error> buildConfig::GetExcludeDirs() {
  auto [conf, err] = readConf();
  if (err) {
    return {{}, err};
  }
  return {conf->store_.GetStringSlice("excludeDir"), platform::Error()};
}

platform::Error InitConf() {
  const std::string tmpPath = "tmp/";
  const std::string tmpBin = "tmp_bin";

  auto [path, absErr] = platform::Abs(".frelvo.toml");
  if (absErr) {
    platform::Printf("get configfile abs path failed:{}", absErr);
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      platform::Error err =
          platform::Errorf("Lstat failed: {}", platform::PathError("lstat", path, errno));
      platform::Printf("{}", err);
      return err;
    }
    platform::Println("create config file:", ".frelvo.toml");
  }

  Store store;
  store.AddConfigPath(".");
  store.SetConfigName(".frelvo");
  store.SetConfigType("toml");
  store.Set("buildCmd", "go build -o " + tmpPath + tmpBin);
  store.Set("runCmd", tmpPath + tmpBin);

  auto [wd, err] = platform::Getwd();
  if (err) {
    return platform::Errorf("Getwd faied: {}", err);
  }
  store.Set("projectDir", wd);
  store.Set("excludeDir", std::vector<std::string>{".git", "tmp", "docs", "vendor"});

  // A name that is taken, even by a dangling link, is left alone.
  if (Store::WriteResult res = store.SafeWriteConfig(); !res.exists && res.err) {
    return res.err;
  }
  return platform::Error();
}

}  // namespace frelvo::config
