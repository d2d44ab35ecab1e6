// The watch-limit hint and the line of a watch that failed while running.
#include "watch/watch_limit.h"

#include <errno.h>

#include <atomic>

#include "platform/log.h"
#include "platform/quote.h"

namespace frelvo::watch {

std::string WatchLimitHint(const platform::Error& err) {
  if (err.text() != platform::ErrnoText(ENOSPC)) {
    return "";
  }
  return "the per-user limit of inotify watches is reached: raise it with "
         "sysctl fs.inotify.max_user_watches=524288 (kept in /etc/sysctl.d/), or watch fewer "
         "directories with excludeDir, or scan instead of watching with poll";
}

void LogAddFailed(const std::string& dir, const platform::Error& err) {
  // "added Add watch failed:" without a blank is the tool's fixed output.
  platform::Logf("added Add watch failed:{}: {}\n", platform::SafeName(dir), err);
  static std::atomic<bool> hinted = false;
  if (std::string hint = WatchLimitHint(err); !hint.empty() && !hinted.exchange(true)) {
    platform::Log(hint);
  }
}

}  // namespace frelvo::watch
