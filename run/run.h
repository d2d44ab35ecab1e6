// The build step and the run step.
#pragma once

#include <utility>

#include "platform/error.h"

namespace frelvo::run {

// Runs the configured buildCmd to completion, its output captured. Empty on
// exit status 0, else "CombinedOutput failed: REASON; output: OUTPUT\n".
platform::Error BuildCode();

// Starts the configured runCmd ($GOPATH replaced) on the tool's own streams
// without waiting. Returns the pid, or -1 and the start failure.
std::pair<int, platform::Error> Run();

}  // namespace frelvo::run
