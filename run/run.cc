// The build step and the run step over given command lines.
#include "run/run.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/path.h"
#include "run/exec.h"

namespace frelvo::run {

namespace {

// Determines and re-enters the working directory, so a removed one fails
// here, before anything is started in it.
platform::Error enterWorkingDirectory() {
  auto [wd, err] = platform::Getwd();
  if (err) {
    return platform::Errorf("Getwd failed: {}", err);
  }
  if (chdir(wd.c_str()) != 0) {
    return platform::Errorf("Chdir failed: {}", platform::PathError("chdir", wd, errno));
  }
  return platform::Error();
}

}  // namespace

platform::Error BuildCode(std::string_view line, const PublishedPid& build) {
  if (auto err = enterWorkingDirectory()) {
    return err;
  }
  std::string output;
  if (auto err = combinedOutput(splitPieces(line), output, build)) {
    return platform::Errorf("CombinedOutput failed: {}; output: {}\n", err, output);
  }
  return platform::Error();
}

std::pair<int, platform::Error> Run(std::string_view line, const HeldSockets& sockets) {
  if (auto err = enterWorkingDirectory()) {
    return {-1, err};
  }
  const char* goPath = getenv("GOPATH");
  return startProcessWithSockets(splitPieces(replaceGoPath(line, goPath == nullptr ? "" : goPath)),
                                 sockets);
}

}  // namespace frelvo::run
