// The configuration file: the accessor that reads it and the initialiser that writes it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/store.h"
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

 private:
  // Names the file, adds the working directory to the search list and reads
  // the file into the store; on failure it ends the process.
  std::pair<buildConfig*, platform::Error> readConf();

  Store store_;
};

// A new accessor with a fresh store.
buildConfig New();

// Writes the default .frelvo.toml into the working directory unless that
// name exists, which counts as success. A file that cannot be created or
// written completely is removed again and the error returned, e.g.
// "open /dir/.frelvo.toml: read-only file system".
platform::Error InitConf();

}  // namespace frelvo::config
