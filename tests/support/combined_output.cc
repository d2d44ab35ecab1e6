// Running a program to its end through the build's spawn.
#include "tests/support/combined_output.h"

#include "run/exec.h"

namespace frelvo::testing {

platform::Error CombinedOutput(const std::vector<std::string>& pieces, std::string& output,
                               const run::PublishedPid& running) {
  auto [child, err] = run::startCombined(pieces, running);
  if (err) {
    return err;
  }
  return child.Await(output);
}

}  // namespace frelvo::testing
