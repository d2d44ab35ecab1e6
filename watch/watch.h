// The watch routine: first build, watching, and a rebuild after every write.
#pragma once

namespace frelvo::watch {

// Runs the first rebuild cycle, watches the project and rebuilds after every
// write. Never returns: blocks for good, or ends the process with a fatal log line.
[[noreturn]] void Start();

}  // namespace frelvo::watch
