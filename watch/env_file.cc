// Reading the envFile for a start, with a log line for each fault.
#include "watch/env_file.h"

#include <errno.h>

#include "config/dotenv.h"
#include "platform/file.h"
#include "platform/log.h"

namespace frelvo::watch {

run::EnvVars LoadEnvFile(const EnvFile& file) {
  auto [content, err] = platform::ReadRegularFile(file.path, platform::kSmallFileLimit);
  if (err) {
    if (err.text() == platform::PathError("open", file.path, ENOENT).text()) {
      platform::Logf("envFile {} not found", file.name);
    } else {
      platform::Logf("envFile {} not read: {}", file.name, err);
    }
    return {};
  }
  config::Dotenv env = config::ParseDotenv(content);
  for (size_t line : env.badLines) {
    platform::Logf("envFile {}:{}: cannot parse, line skipped", file.name, line);
  }
  return std::move(env.vars);
}

}  // namespace frelvo::watch
