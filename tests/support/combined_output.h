// A program run to its end with its output captured, for tests of the spawn.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "run/run.h"

namespace frelvo::testing {

// run::startCombined and then the child's Await: the start failure, or the
// wait status text unless the program exited with 0; output gets what it wrote.
platform::Error CombinedOutput(const std::vector<std::string>& pieces, std::string& output,
                               const run::PublishedPid& running = {});

}  // namespace frelvo::testing
