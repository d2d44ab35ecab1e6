// The event loop: each change's log lines, watch changes and rebuilds.
#include "watch/loop.h"

#include "platform/log.h"
#include "tree/tree.h"

namespace frelvo::watch {

void RunEventLoop(EventSource& source, WatchControl& watches, const std::function<void()>& cycle) {
  for (;;) {
    Item item = source.Next();
    if (item.kind == Item::Kind::kClosed) {
      return;
    }
    if (item.kind == Item::Kind::kError || item.kind == Item::Kind::kOverflow) {
      platform::Log("error:", item.err.text());
      if (item.kind == Item::Kind::kOverflow) {
        cycle();
      }
      continue;
    }
    const Event& event = item.event;
    if ((event.op & kCreate) && tree::IsExistDir(event.name)) {
      // Only the new directory itself: the exclusion list is not consulted here.
      if (auto err = watches.Add(event.name)) {
        // "added Add watch failed:" without a blank is the tool's fixed output.
        platform::Logf("added Add watch failed:{}\n", err);
      }
      platform::Log("added file:", event.name);
    }
    if (event.op & kWrite) {
      platform::Log("modified file:", event.name);
      cycle();
    }
    if ((event.op & kRemove) && (event.watchedDir || tree::IsExistDir(event.name))) {
      if (auto err = watches.Remove(event.name)) {
        platform::Logf("deleted Remove watch failed: {}\n", err);
      }
      platform::Log("deleted file:", event.name);
    }
    if ((event.op & kRename) && tree::IsExistDir(event.name)) {
      if (auto err = watches.Remove(event.name)) {
        platform::Logf("rename Remove watch failed: {}\n", err);
      }
      platform::Log("rename file:", event.name);
    }
  }
}

}  // namespace frelvo::watch
