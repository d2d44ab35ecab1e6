// The build step and the run step: given command lines run to the end or started.
#pragma once

#include <string_view>
#include <utility>

#include "platform/error.h"
#include "run/inherit.h"

namespace frelvo::run {

// Runs line (cut into pieces at blanks, "$GOPATH" kept as written) to
// completion in the working directory, its output captured. Empty on exit
// status 0, else "CombinedOutput failed: REASON; output: OUTPUT\n"; a working
// directory that cannot be determined or entered again gives "Getwd failed: …"
// or "Chdir failed: …" and starts nothing.
platform::Error BuildCode(std::string_view line);

// Starts line on the tool's own streams without waiting, after replacing
// every "$GOPATH" by the variable's value (empty when unset) and cutting the
// result into pieces. The held sockets become the program's descriptors 3,
// 4, … with LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES set (startProcessWithSockets);
// without any it starts exactly as it always has. Returns the pid, or -1 and
// the start failure (or the working-directory failure, as for BuildCode).
std::pair<int, platform::Error> Run(std::string_view line, const HeldSockets& sockets = {});

}  // namespace frelvo::run
