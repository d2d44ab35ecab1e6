// Placeholder until the reader lands.
#include "config/config.h"

namespace frelvo::config {
buildConfig New() { return buildConfig(); }
std::pair<std::string, platform::Error> buildConfig::GetBuildCmd() { return {}; }
std::pair<std::string, platform::Error> buildConfig::GetRunCmd() { return {}; }
std::pair<std::string, platform::Error> buildConfig::GetProjectDir() { return {}; }
std::pair<std::vector<std::string>, platform::Error> buildConfig::GetExcludeDirs() { return {}; }
platform::Error InitConf() { return platform::Error::New("InitConf: not built yet"); }
}  // namespace frelvo::config
