// The root command.
#include "cmd/cmd.h"

namespace frelvo::cmd {

namespace {

void root(Command& cmd, const std::vector<std::string>&) {
  cmd.Help();
}

}  // namespace

std::unique_ptr<Command> RootCmd() {
  auto rootCmd =
      std::make_unique<Command>("frelvo", "Frelvo is a cross platform hot compilation tool", root);
  rootCmd->longDesc =
      "A cross platform hot compilation tool written by the frelvo developers.\n"
      "Complete documentation is available at " FRELVO_DOC_ADDRESS;
  // The order of addition is the order of suggestions; the help lists the commands sorted.
  rootCmd->AddCommand(&runCmd);
  rootCmd->AddCommand(&initconfCmd);
  rootCmd->AddCommand(&versionCmd);
  return rootCmd;
}

}  // namespace frelvo::cmd
