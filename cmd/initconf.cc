// The initconf command: writes the default configuration file.
#include "cmd/cmd.h"
#include "config/config.h"
#include "platform/log.h"

namespace frelvo::cmd {

namespace {

void initconf(Command&, const std::vector<std::string>&) {
  if (platform::Error err = config::InitConf()) {
    platform::Fatalf("InitConf failed: {}", err);
  }
}

}  // namespace

Command initconfCmd("initconf", "Initialize .frelvo.toml config of Frelvo", initconf);

}  // namespace frelvo::cmd
