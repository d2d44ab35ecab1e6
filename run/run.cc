// The build step and the run step over given command lines.
#include "run/run.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/path.h"
#include "run/exec.h"

extern char** environ;

namespace frelvo::run {

// A removed working directory fails here, before anything is started in it.
platform::Error EnterWorkingDirectory() {
  auto [wd, err] = platform::Getwd();
  if (err) {
    return platform::Errorf("Getwd failed: {}", err);
  }
  if (chdir(wd.c_str()) != 0) {
    return platform::Errorf("Chdir failed: {}", platform::PathError("chdir", wd, errno));
  }
  return platform::Error();
}

platform::Error BuildCode(std::string_view line, const PublishedPid& build) {
  return AwaitBuildCode(StartBuildCode(line, build));
}

StartedBuild StartBuildCode(std::string_view line, const PublishedPid& build) {
  StartedBuild started;
  if (auto err = EnterWorkingDirectory()) {
    started.err = err;
    return started;
  }
  auto [child, err] = startCombined(splitPieces(line), build);
  if (err) {
    started.err = platform::Errorf("CombinedOutput failed: {}; output: {}\n", err, "");
  }
  started.child = std::move(child);
  return started;
}

platform::Error AwaitBuildCode(StartedBuild started) {
  if (started.err) {
    return started.err;
  }
  std::string output;
  if (auto err = started.child.Await(output)) {
    return platform::Errorf("CombinedOutput failed: {}; output: {}\n", err, output);
  }
  return platform::Error();
}

std::pair<int, platform::Error> Run(std::string_view line, const HeldSockets& sockets,
                                    const EnvVars& added) {
  if (auto err = EnterWorkingDirectory()) {
    return {-1, err};
  }
  const char* goPath = getenv("GOPATH");
  std::vector<std::string> pieces =
      splitPieces(replaceGoPath(line, goPath == nullptr ? "" : goPath));
  if (added.empty()) {
    return startProcessWithSockets(pieces, sockets);
  }
  Environment env(environ, added);
  return startProcessWithSockets(pieces, sockets, env.envp());
}

}  // namespace frelvo::run
