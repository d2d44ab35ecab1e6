// The configuration file: the accessor that reads it and the initialiser that writes it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace frelvo::config {

// The configuration accessor. Every getter finds, reads and parses the file
// afresh; a file that cannot be read ends the process with the fatal
// "ReadConfig failed" message, so the returned error is always empty.
class buildConfig {
 public:
  std::pair<std::string, platform::Error> GetBuildCmd();
  std::pair<std::string, platform::Error> GetRunCmd();
  std::pair<std::string, platform::Error> GetProjectDir();
  std::pair<std::vector<std::string>, platform::Error> GetExcludeDirs();
  // (the store, readConf and the rest are declared by the config package)
};

// A new accessor with a fresh store.
buildConfig New();

// Writes the default .frelvo.toml into the working directory unless that name exists.
platform::Error InitConf();

}  // namespace frelvo::config
