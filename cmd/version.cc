// The version command.
#include <unistd.h>

#include "cmd/cmd.h"
#include "platform/log.h"

namespace frelvo::cmd {

namespace {

void version(Command&, const std::vector<std::string>&) {
  platform::WriteAll(STDOUT_FILENO, std::string(kVersion) + "\n");
}

}  // namespace

Command versionCmd("version", "Print the version number of Frelvo", version);

}  // namespace frelvo::cmd
