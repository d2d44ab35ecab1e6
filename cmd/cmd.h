// The command tree: the root command and its subcommands.
#pragma once

#include <memory>

#include "cmd/command.h"

namespace frelvo::cmd {

// The version shown by the version command and in the start banner (set by the build from
// the CMake project version).
inline constexpr char kVersion[] = FRELVO_VERSION;

// The subcommand records, each in its own source file.
extern Command runCmd;
extern Command initconfCmd;
extern Command versionCmd;

// The root command "frelvo" with the subcommands run, initconf and version, in that order.
std::unique_ptr<Command> RootCmd();

}  // namespace frelvo::cmd
