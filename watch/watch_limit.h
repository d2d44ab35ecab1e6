// What a user is told when the per-user inotify watch limit is reached.
#pragma once

#include <string>

#include "platform/error.h"

namespace frelvo::watch {

// The line that says how to raise the limit or need fewer watches, when err
// is the failure of a watch at the limit (ENOSPC); "" for any other error.
std::string WatchLimitHint(const platform::Error& err);

// The failed watch's line while running: "added Add watch failed:DIR: TEXT"
// (no blank after the colon, as it always was), and the first time a watch
// fails at the limit, the hint's line after it.
void LogAddFailed(const std::string& dir, const platform::Error& err);

}  // namespace frelvo::watch
