// The envFile of a program's start: read afresh at every start, its faults logged.
#pragma once

#include <string>

#include "run/environment.h"

namespace frelvo::watch {

// The file whose variables every started program gets: name as the
// configuration writes it (for the log lines), path where it is read.
struct EnvFile {
  std::string name;
  std::string path;  // "" for none
};

// The variables of file as it reads now (config::ParseDotenv). A missing file
// logs "envFile NAME not found", one that is not a regular file or is larger
// than platform::kSmallFileLimit ends the tool as a configuration file would
// (config::ReadConfigFatal), one that cannot be read otherwise logs "envFile
// NAME not read: ERROR", and each line that does not parse "envFile NAME:LINE: cannot
// parse, line skipped"; the program then starts without what failed.
run::EnvVars LoadEnvFile(const EnvFile& file);

}  // namespace frelvo::watch
