// Starting programs without a shell: pieces of a command line, the PATH lookup, posix_spawn.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "run/run.h"

namespace frelvo::run {

// line cut at every blank (0x20) and nowhere else: n blanks give n + 1
// pieces, empty ones included, and "" gives one empty piece. Tabs, quotes and
// backslashes stay inside their piece.
std::vector<std::string> splitPieces(std::string_view line);

// The program and arguments of a command line: without a shell (shell
// empty) splitPieces(line); with one {SHELL, "-c", LINE}, the shell named as
// written and looked up as any program is.
std::vector<std::string> linePieces(std::string_view line, std::string_view shell);

// Every "$GOPATH" in line replaced by goPath, left to right; the inserted
// text is not searched again.
std::string replaceGoPath(std::string_view line, std::string_view goPath);

// The path to execute for a program name. A name with "/" (and the empty
// name) is returned as written, unexamined. Any other name is searched on
// $PATH: an empty entry is ".", each candidate is cleaned, and the first that
// exists, is no directory and has an execute bit wins. Otherwise the error
// `exec: "NAME": executable file not found in $PATH`.
std::pair<std::string, platform::Error> lookPath(const std::string& name);

// argv for an exec: pointers into pieces, null-terminated; valid as long as pieces.
std::vector<char*> argvOf(const std::vector<std::string>& pieces);

// The start failure for path: "fork/exec PATH: TEXT".
platform::Error spawnError(const std::string& path, int errnum);

// The signals every started child gets at their default action: SIGINT and
// each one the tool does not ignore. The C library's own signals are not in it.
const sigset_t& signalsToReset();

// Starts the program of pieces (argument zero pieces[0] as written) with envp
// for its environment (the tool's own when null), standard input from /dev/null and standard output
// and error into one pipe, its pid published in running (CombinedChild::Await then reads the output
// and waits for the end). Returns the start failure
// ("fork/exec PATH: TEXT" or the lookup error) with no child left.
std::pair<CombinedChild, platform::Error> startCombined(const std::vector<std::string>& pieces,
                                                        const PublishedPid& running = {},
                                                        char* const* envp = nullptr);

// Starts the program of pieces on the tool's own three streams, working
// directory and process group, with envp for its environment (the tool's own
// when null), and returns its pid without waiting. On failure -1 and the
// start failure, as for startCombined; no child is left.
std::pair<int, platform::Error> startProcess(const std::vector<std::string>& pieces,
                                             char* const* envp = nullptr);

}  // namespace frelvo::run
