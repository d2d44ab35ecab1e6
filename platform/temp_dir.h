// A temporary directory of the tool's own, for the build's files, removed on the way out.
#pragma once

#include <string>

namespace frelvo::platform {

// Makes a directory "frelvo-XXXXXX" (mode 0700) under $TMPDIR, or /tmp when
// that is unset or empty, and notes it. Call once, before any build. When it
// cannot be made, none is noted and the builds use the usual place.
void MakeOwnTempDir();

// The directory MakeOwnTempDir made; empty when there is none.
const std::string& OwnTempDir();

// Removes everything inside the directory, links not followed: what builds
// that were ended left behind. Only while no build runs.
void ClearOwnTempDir();

// Removes the directory itself. From any thread, on the way out.
void RemoveOwnTempDir();

}  // namespace frelvo::platform
