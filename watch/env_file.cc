// Reading the envFile for a start, with a log line for each fault.
#include "watch/env_file.h"

#include <errno.h>
#include <fmt/format.h>

#include "config/config.h"
#include "config/dotenv.h"
#include "platform/file.h"
#include "platform/log.h"

namespace frelvo::watch {

run::EnvVars LoadEnvFile(const EnvFile& file) {
  auto [content, err] = platform::ReadRegularFile(file.path, platform::kSmallFileLimit);
  if (err) {
    const std::string& text = err.text();
    if (text == platform::PathError("open", file.path, ENOENT).text()) {
      platform::Logf("envFile {} not found", file.name);
    } else if (text == fmt::format("read {}: not a regular file", file.path) ||
               text.starts_with(fmt::format("read {}: larger than ", file.path))) {
      // A device or a FIFO would be read for ever or block, as the configuration would.
      config::ReadConfigFatal(err);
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
