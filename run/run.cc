// The build step and the run step over given command lines.
#include "run/run.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/path.h"
#include "platform/step.h"
#include "platform/temp_dir.h"
#include "run/environment.h"
#include "run/exec.h"

// Runs a build command to its end with its output captured, or starts a program and returns its
// pid at once. Both paths enter the working directory first, then cut the line into pieces and
// spawn. A build is split in two: the start records any failure in the StartedBuild, and the await
// returns that failure or the child's own. CommandOutput takes apart the error text that these two
// halves put together.
extern char** environ;

namespace frelvo::run {

// A removed working directory fails here, before anything is started in it.
// Within a step it is entered once.
platform::Error EnterWorkingDirectory() {
  // Step 0 means no step is open, so the directory is entered on each such call. The number is
  // stored only after chdir succeeds, so a failed entry is tried again within the same step.
  thread_local uint64_t enteredIn = 0;
  const uint64_t step = platform::CurrentStep();
  if (step != 0 && enteredIn == step) {
    return platform::Error();
  }
  auto [wd, err] = platform::Getwd();
  if (err) {
    return platform::Errorf("Getwd failed: {}", err);
  }
  if (chdir(wd.c_str()) != 0) {
    return platform::Errorf("Chdir failed: {}", platform::PathError("chdir", wd, errno));
  }
  enteredIn = step;
  return platform::Error();
}

std::string CommandOutput(std::string_view err) {
  constexpr std::string_view kWrapper = "CombinedOutput failed: ", kOutput = "; output: ";
  const size_t at = err.find(kWrapper);
  // The search starts behind the wrapper and takes the first match, so output that itself contains
  // the separator stays whole: "exit status 1; output: a; output: b" shows "a; output: b".
  const size_t out = at == std::string_view::npos ? at : err.find(kOutput, at + kWrapper.size());
  if (out == std::string_view::npos) {
    return std::string(err);
  }
  std::string_view shown = err.substr(out + kOutput.size());
  if (shown.ends_with('\n')) {
    shown.remove_suffix(1);  // the newline the wrapper adds after the output
  }
  // Nothing was written, so the reason between the two markers stands in: "signal: killed; output:
  // \n" gives "signal: killed".
  if (shown.empty()) {
    shown = err.substr(at + kWrapper.size(), out - at - kWrapper.size());
  }
  std::string_view prefix = err.substr(0, at);
  if (prefix.ends_with(": ")) {
    prefix.remove_suffix(2);
  }
  return prefix.empty() ? std::string(shown) : fmt::format("{}\n{}", prefix, shown);
}

platform::Error FindProgram(const std::string& name) {
  if (name.find('/') == std::string::npos) {
    return lookPath(name).second;
  }
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    return platform::PathError("stat", name, errno);
  }
  // One execute bit of owner, group or others is enough; whether this user may use it shows only
  // at the start.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return platform::Errorf("{}: not an executable file", name);
  }
  return platform::Error();
}

platform::Error BuildCode(std::string_view line, const PublishedPid& build,
                          std::string_view shell) {
  return AwaitBuildCode(StartBuildCode(line, build, shell));
}

StartedBuild StartBuildCode(std::string_view line, const PublishedPid& build,
                            std::string_view shell) {
  StartedBuild started;
  if (auto err = EnterWorkingDirectory()) {
    started.err = err;
    return started;
  }
  // The build's work files go to the tool's own directory, where those of a
  // build that was ended early can be found and removed.
  std::optional<Environment> env;
  // env is declared outside this block because envp() is still needed when the child is started
  // below.
  if (const std::string& tmp = platform::OwnTempDir(); !tmp.empty()) {
    env.emplace(environ, EnvVars{{"GOTMPDIR", tmp}});
  }
  auto [child, err] = startCombined(linePieces(line, shell), build, env ? env->envp() : nullptr);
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
  platform::Error err = started.child.Await(output);
  // Cleared only once Await has reaped the build, on success and failure alike.
  platform::ClearOwnTempDir();
  if (err) {
    return platform::Errorf("CombinedOutput failed: {}; output: {}\n", err, output);
  }
  return platform::Error();
}

std::pair<int, platform::Error> Run(std::string_view line, const HeldSockets& sockets,
                                    const EnvVars& added, std::string_view shell) {
  if (auto err = EnterWorkingDirectory()) {
    return {-1, err};
  }
  std::vector<std::string> pieces;
  if (shell.empty()) {
    const char* goPath = getenv("GOPATH");
    // Replacing comes before cutting, so a blank in the value also cuts: with "/a b", "$GOPATH/c
    // d" becomes "/a", "b/c" and "d".
    pieces = splitPieces(replaceGoPath(line, goPath == nullptr ? "" : goPath));
  } else {
    pieces = linePieces(line, shell);
  }
  if (added.empty()) {
    return startProcessWithSockets(pieces, sockets);
  }
  Environment env(environ, added);
  return startProcessWithSockets(pieces, sockets, env.envp());
}

}  // namespace frelvo::run
