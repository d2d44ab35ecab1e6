// The build step and the run step: given command lines run to the end or started.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "run/environment.h"
#include "run/inherit.h"

namespace frelvo::run {

// A build's pid as another thread may see it, to signal the build while it
// runs. *pid is set under *lock in one step with the spawn, and back to 0
// under *lock once the build has ended but before it is reaped: a thread that
// holds lock and reads a pid > 0 signals that build and no other process, and
// while it holds lock no build starts or is reaped. Null pointers publish nothing.
struct PublishedPid {
  std::mutex* lock = nullptr;
  int* pid = nullptr;
  // When set, made true under *lock in one step with the spawn.
  bool* spawned = nullptr;
};

// A program started with its standard output and error into a pipe.
struct CombinedChild {
  int pid = -1;
  int readFd = -1;  // the pipe's read end, close-on-exec
};

// Determines the working directory and enters it again, so a removed one
// fails here: "Getwd failed: …" or "Chdir failed: …". Callers run it before
// they read a command line, as BuildCode and Run do before they start one.
platform::Error EnterWorkingDirectory();

// Runs line (cut into pieces at blanks, "$GOPATH" kept as written; with a
// shell, SHELL -c LINE, see linePieces) to completion in the working
// directory, its output captured. Empty on exit
// status 0, else "CombinedOutput failed: REASON; output: OUTPUT\n"; a working
// directory that cannot be determined or entered again gives "Getwd failed: …"
// or "Chdir failed: …" and starts nothing. The build's pid is published in
// build while it runs.
platform::Error BuildCode(std::string_view line, const PublishedPid& build = {},
                          std::string_view shell = {});

// BuildCode in two steps, for a caller that starts the build on one thread
// and waits for it on another. StartBuildCode enters the working directory
// and starts the build; AwaitBuildCode waits for it and returns what
// BuildCode would have, the failures of the first step included.
struct StartedBuild {
  CombinedChild child;
  platform::Error err;  // the first step's failure, as BuildCode reports it
};
StartedBuild StartBuildCode(std::string_view line, const PublishedPid& build = {},
                            std::string_view shell = {});
platform::Error AwaitBuildCode(const StartedBuild& started, const PublishedPid& build = {});

// Whether name can be started as a program: found on PATH when it has no
// "/" (else the lookup's error), an executable file when it has one (else
// "stat PATH: TEXT", or "PATH: not an executable file").
platform::Error FindProgram(const std::string& name);

// Starts line on the tool's own streams without waiting, after replacing
// every "$GOPATH" by the variable's value (empty when unset) and cutting the
// result into pieces. The held sockets become the program's descriptors 3,
// 4, … with LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES set (startProcessWithSockets);
// without any it starts exactly as it always has. Returns the pid, or -1 and
// the start failure (or the working-directory failure, as for BuildCode).
// The variables of added join the program's environment where the tool's
// own does not set them (Environment); with none it is the tool's own. With
// a shell the line goes to it as a whole, "$GOPATH" included, for the shell
// to expand.
std::pair<int, platform::Error> Run(std::string_view line, const HeldSockets& sockets = {},
                                    const EnvVars& added = {}, std::string_view shell = {});

}  // namespace frelvo::run
