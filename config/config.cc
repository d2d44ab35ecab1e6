// The configuration accessor and the initialiser.
#include "config/config.h"

#include <errno.h>
#include <sys/stat.h>

#include "platform/log.h"
#include "platform/path.h"

namespace frelvo::config {

Store FileSettings::readConf() {
  Store store;
  store.SetConfigName(".frelvo");
  store.SetConfigType("toml");
  store.AddConfigPath(".");
  if (platform::Error err = store.ReadInConfig(&lastParse_)) {
    // The hint's wording ("you need run command") is fixed output, kept as it is on purpose.
    platform::Fatalf(
        "ReadConfig failed: {}\nyou need run command \"frelvo initconf\" to initialize the "
        "configuration first!",
        err);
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
