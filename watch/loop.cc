// The event loop: each change's log lines, watch changes and rebuilds.
#include "watch/loop.h"

#include <errno.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/path.h"
#include "platform/quote.h"
#include "strslice/strslice.h"
#include "tree/tree.h"
#include "watch/watch_limit.h"
#include "watch/written_files.h"

namespace frelvo::watch {

namespace {

// Watches the directories below dir, just created and watched: those made in
// it before its watch was in place send no event of their own (mkdir -p, a
// tree moved in, an unpacked archive). The walk leaves out what the
// registration's walk leaves out.
void watchBelow(WatchControl& watches, const std::string& dir,
                const std::vector<std::string>& excludeDirs, const tree::Prune& prune,
                const std::function<void(const std::string&)>& added) {
  if (strslice::IsInStringSlices(platform::SplitPath(dir).second, excludeDirs)) {
    return;
  }
  // A directory that is gone by now has nothing to watch.
  (void)tree::TreeDirs(
      dir, excludeDirs,
      [&](const std::string& sub) {
        if (auto err = watches.Add(sub)) {
          if (!tree::IsExistDir(sub)) {
            return true;  // gone since the walk listed it
          }
          platform::Logf("added Add watch failed:{}\n", err);
          return false;  // the watch limit, say: the rest would fail alike
        }
        added(sub);
        return true;
      },
      prune);
}

// A file with content in dir, watched just now, that rules count: it was
// written after the parent saw dir appear, and no watch saw the write.
void findWritten(std::optional<std::string>& found, const std::string& dir,
                 const ChangeRules& rules) {
  if (!found) {
    found = FirstCountedFile(dir, rules, [](const struct stat& st) { return st.st_size > 0; });
  }
}

// name is a directory itself, not a link to one. A link is never watched, as
// at start-up: a second name for a watched directory would take over its
// watch (and its removal drop it), and a link to / would watch the system.
bool isRealDir(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Nothing exists under name now.
bool isGone(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void RunEventLoop(EventSource& source, WatchControl& watches,
                  const std::function<void(Work)>& cycle, const ChangeRules& rules, OwnWrites* own,
                  const std::function<void()>& opening, const std::function<void(Work)>& removed) {
  auto open = [&opening] {
    if (opening) {
      opening();
    }
  };
  for (;;) {
    // The rules may have changed in the cycle just run.
    source.ReportRemovals(rules.Removals());
    Item item = source.Next();
    if (item.kind == Item::Kind::kClosed) {
      return;
    }
    if (item.kind == Item::Kind::kFence) {
      if (own != nullptr) {
        own->FenceReached();
      }
      continue;
    }
    if (item.kind == Item::Kind::kError || item.kind == Item::Kind::kOverflow) {
      if (item.kind == Item::Kind::kOverflow) {
        open();
      }
      platform::Log("error:", item.err.text());
      if (item.kind == Item::Kind::kOverflow) {
        cycle(Work::kBuild);
      }
      continue;
    }
    const Event& event = item.event;
    // A directory git ignores is neither watched nor logged, as at start.
    if ((event.op & kCreate) && isRealDir(event.name) && !rules.Ignored(event.name)) {
      // Only a directory made here: one moved in was written before it came.
      const bool look = !event.movedIn && !watches.ReportsFilesOfNewDirs();
      std::optional<std::string> written;
      // The new directory itself whatever its name, as it always was.
      if (auto err = watches.Add(event.name)) {
        LogAddFailed(event.name, err);
      } else {
        if (look) {
          findWritten(written, event.name, rules);
        }
        watchBelow(watches, event.name, rules.ExcludeDirs(), rules.PruneIgnored(),
                   [&](const std::string& sub) {
                     if (look) {
                       findWritten(written, sub, rules);
                     }
                   });
      }
      platform::Log("added file:", platform::SafeName(event.name));
      if (written && (own == nullptr || !own->Muted())) {
        open();
        platform::Log("modified file:", platform::SafeName(*written));
        cycle(rules.WorkFor(*written));
      }
    }
    // An atomic save renames a finished file over the old one: that is its write.
    const bool write = (event.op & kWrite) ||
                       (event.movedIn && rules.AtomicSaves() && !tree::IsExistDir(event.name));
    if (write && rules.Counts(event.name) && (own == nullptr || !own->Muted())) {
      open();
      platform::Log("modified file:", platform::SafeName(event.name));
      cycle(rules.WorkFor(event.name));
    }
    // A file that is gone breaks a build that needs it: that is a change too.
    // One back under its name by now (deleted and written anew) brings its own write.
    if (rules.Removals() && (event.op & (kRemove | kRename)) && !event.dir && !event.watchedDir &&
        isGone(event.name) && rules.Counts(event.name) && (own == nullptr || !own->Muted())) {
      open();
      platform::Log("removed file:", platform::SafeName(event.name));
      (removed ? removed : cycle)(rules.WorkFor(event.name));
    }
    if ((event.op & kRemove) && (event.watchedDir || tree::IsExistDir(event.name))) {
      if (auto err = watches.Remove(event.name)) {
        platform::Logf("deleted Remove watch failed: {}\n", err);
      }
      platform::Log("deleted file:", platform::SafeName(event.name));
    }
    if ((event.op & kRename) && tree::IsExistDir(event.name)) {
      if (auto err = watches.Remove(event.name)) {
        platform::Logf("rename Remove watch failed: {}\n", err);
      }
      platform::Log("rename file:", platform::SafeName(event.name));
    }
  }
}

}  // namespace frelvo::watch
