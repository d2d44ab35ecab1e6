// The build step and the run step: given command lines run to the end or started.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/fd.h"
#include "run/environment.h"
#include "run/inherit.h"

namespace frelvo::run {

// A child's pid as other threads may see it, to signal the child while it
// runs. The pid is set under the lock in one step with the spawn, and back to
// 0 under the lock once the child has ended but before it is reaped: a thread
// that holds the lock and reads a pid > 0 signals that child and no other
// process, and while it holds the lock no child starts or is reaped. One made
// with no arguments publishes nothing.
class PublishedPid {
 public:
  PublishedPid() = default;
  // With spawned, *spawned is also made true in the step of the spawn.
  PublishedPid(std::mutex& lock, int& pid, bool* spawned = nullptr)
      : lock_(&lock), pid_(&pid), spawned_(spawned) {}

  // The lock to hold across the spawn and Spawned; none when publishing nothing.
  std::unique_lock<std::mutex> Lock() const;
  // Under Lock(), right after the spawn made pid.
  void Spawned(int pid) const;
  // The child has ended and is not reaped yet: takes the lock and publishes 0.
  void Withdraw() const;

 private:
  std::mutex* lock_ = nullptr;
  int* pid_ = nullptr;
  bool* spawned_ = nullptr;
};

// A started program with its standard output and error into a pipe, owned:
// Await reads the pipe to its end and reaps the program, once. One dropped
// without Await closes its pipe (so the program cannot block on a full one),
// waits for the program's end and reaps it. The pid is withdrawn from its
// PublishedPid before any reap.
class CombinedChild {
 public:
  CombinedChild() = default;  // no program
  CombinedChild(int pid, platform::Fd output, const PublishedPid& published)
      : pid_(pid), output_(std::move(output)), published_(published) {}
  ~CombinedChild() { drop(); }
  CombinedChild(CombinedChild&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        output_(std::move(other.output_)),
        published_(other.published_) {}
  CombinedChild& operator=(CombinedChild&& other) noexcept;
  CombinedChild(const CombinedChild&) = delete;
  CombinedChild& operator=(const CombinedChild&) = delete;

  int pid() const { return pid_; }
  // Appends the program's output to output until it closes the pipe, then
  // waits for its end and reaps it: empty on exit status 0, else the wait
  // status text ("exit status N", "signal: NAME"), or "wait: TEXT". Leaves
  // no program behind.
  platform::Error Await(std::string& output);

 private:
  void drop();
  platform::Error reap();

  int pid_ = -1;
  platform::Fd output_;  // the pipe's read end, close-on-exec
  PublishedPid published_;
};

// Determines the working directory and enters it again, so a removed one
// fails here: "Getwd failed: …" or "Chdir failed: …". Callers run it before
// they read a command line, as BuildCode and Run do before they start one.
// Within a platform::Step, only the step's first call does so.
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
platform::Error AwaitBuildCode(StartedBuild started);

// What a failed build step's error (BuildCode's, perhaps behind a prefix
// such as `preBuild "LINE" failed: `) shows of the command itself: its own
// output without the "CombinedOutput failed: REASON; output: " wrapper, or
// REASON when it wrote nothing (a start failure, a silent exit). A prefix
// stays as a line of its own, without its ": ". Any other text is returned as it is.
std::string CommandOutput(std::string_view err);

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
