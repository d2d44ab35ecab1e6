// Registration: the walk hands directories to the watching thread in batches.
#include "watch/registration.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/error.h"
#include "platform/quote.h"
#include "tree/tree.h"
#include "watch/watch_limit.h"

namespace frelvo::watch {

namespace {

// Directories per hand-off: few enough that the first watches start at once,
// enough that the hand-offs cost nothing beside the system calls.
constexpr size_t kBatch = 64;

// A directory the walk found, with what its listing gave of its files.
struct Listed {
  std::string dir;
  std::vector<std::string> files;
  bool listed = false;
};

// What the walk has found and not yet handed over, and how it ended.
class Found {
 public:
  void Publish(std::vector<Listed>& batch) {
    {
      std::lock_guard lock(mu_);
      if (ready_.empty()) {
        ready_.swap(batch);
      } else {
        ready_.insert(ready_.end(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
      }
    }
    batch.clear();
    cv_.notify_one();
  }

  void Finish(platform::Error err) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      err_ = std::move(err);
    }
    cv_.notify_one();
  }

  // Waits for directories or the walk's end; false when it has ended and
  // everything was taken.
  bool Take(std::vector<Listed>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !ready_.empty() || done_; });
    out.swap(ready_);
    return !out.empty();
  }

  // After the walk has ended.
  const platform::Error& Err() const { return err_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Listed> ready_;
  bool done_ = false;
  platform::Error err_;
};

// The fatal message of a failed watch: the directory (an empty entry is the
// working directory, "."), and at the watch limit the hint on a line of its own.
std::string addFailed(const std::string& dir, const platform::Error& err) {
  std::string message = fmt::format("add watch dir: {} failed: {}\n",
                                    platform::SafeName(dir.empty() ? "." : dir), err);
  if (std::string hint = WatchLimitHint(err); !hint.empty()) {
    message += hint + "\n";
  }
  return message;
}

// The coarse clock that the kernel stamps file times from, or no later than:
// an entry made in a directory after this reading changes the directory's
// ctime to this or later.
timespec stampFloor() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// Whether path's entries (or anything else of it) may have changed since
// since: ctime, which no one can set, at or after it. A path that is gone
// has nothing left to find.
bool changedSince(const std::string& path, const timespec& since) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return false;
  }
  return st.st_ctim.tv_sec > since.tv_sec ||
         (st.st_ctim.tv_sec == since.tv_sec && st.st_ctim.tv_nsec >= since.tv_nsec);
}

// Not a directory (any more), links not followed.
bool isGone(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

std::string registerTree(WatchControl& watches, const std::vector<std::string>& first,
                         const std::string& root, const std::vector<std::string>& excludeDirs,
                         const tree::Prune& prune, bool rootMayBeGone);

// A directory listed by the walk before its watch was in place may have had a
// subdirectory made (or moved in) in between: no event tells of it and the
// listing holds it not. Each of changed (touched since began, when the walk
// began, as seen once its watch was in) is listed again, and each
// subdirectory that the walk did not hand over (seen), and is not left out,
// is watched with all below it. One that was listed and made again is in seen:
// its watch went in after it was made, so nothing in it is missed.
std::string registerMissed(WatchControl& watches, const std::vector<std::string>& changed,
                           const std::unordered_set<std::string>& seen,
                           const std::vector<std::string>& excludeDirs, const tree::Prune& prune) {
  for (const auto& dir : changed) {
    std::vector<std::string> missed;
    for (auto& sub : tree::Subdirs(dir, excludeDirs)) {
      if (!seen.contains(sub)) {
        missed.push_back(std::move(sub));
      }
    }
    const std::vector<bool> out = prune && !missed.empty() ? prune(missed)() : std::vector<bool>();
    for (size_t i = 0; i < missed.size(); ++i) {
      if (i < out.size() && out[i]) {
        continue;
      }
      if (std::string fatal =
              registerTree(watches, {missed[i]}, missed[i], excludeDirs, prune, true);
          !fatal.empty()) {
        return fatal;
      }
    }
  }
  return "";
}

// Register, for root; with rootMayBeGone (a directory just found, that may
// already be removed again) a root that is gone, or not a directory, is
// quietly nothing to watch.
std::string registerTree(WatchControl& watches, const std::vector<std::string>& first,
                         const std::string& root, const std::vector<std::string>& excludeDirs,
                         const tree::Prune& prune, bool rootMayBeGone) {
  const timespec began = stampFloor();
  Found found;
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    std::vector<Listed> batch;
    platform::Error err = tree::TreeDirsListed(
        root, excludeDirs,
        [&](const std::string& dir, std::vector<std::string>* files) {
          batch.push_back({dir, {}, files != nullptr});
          if (files != nullptr) {
            batch.back().files.swap(*files);
          }
          if (batch.size() >= kBatch) {
            found.Publish(batch);
          }
          return !stop.load(std::memory_order_relaxed);
        },
        prune, true);
    found.Publish(batch);
    found.Finish(std::move(err));
  });
  // The walk fails only on the project directory itself, before it finds
  // anything; so a watch that fails is reported unless the walk failed too.
  auto end = [&](std::string fatal) {
    stop = true;
    walker.join();
    if (found.Err()) {
      return rootMayBeGone ? std::string() : fmt::format("tree dirs failed: {}\n", found.Err());
    }
    return fatal;
  };
  for (const auto& dir : first) {
    if (auto err = watches.Add(dir)) {
      if (rootMayBeGone && isGone(dir)) {
        return end("");
      }
      return end(addFailed(dir, err));
    }
  }
  // Only once something changed are the walked directories kept, to tell
  // the new ones apart: a directory's own come after it in the walk's order.
  std::vector<std::string> changed;
  std::unordered_set<std::string> seen;
  // The root is listed while the first watches go in.
  if (changedSince(root, began)) {
    changed.push_back(root);
  }
  std::vector<Listed> batch;
  while (found.Take(batch)) {
    for (auto& item : batch) {
      const std::string& dir = item.dir;
      bool touched = false;
      // Unchanged since the walk began, the directory holds what it listed.
      auto isTouched = [&] { return touched = changedSince(dir, began); };
      if (auto err = watches.AddListed(dir, item.listed ? &item.files : nullptr, isTouched)) {
        return end(addFailed(dir, err));
      }
      if (!changed.empty()) {
        seen.insert(dir);
      }
      if (touched) {
        changed.push_back(dir);
      }
    }
  }
  if (std::string fatal = end(""); !fatal.empty()) {
    return fatal;
  }
  // After the walk: prune is asked by one thread at a time.
  return registerMissed(watches, changed, seen, excludeDirs, prune);
}

}  // namespace

std::string Register(WatchControl& watches, const std::vector<std::string>& first,
                     const std::string& projectDir, const std::vector<std::string>& excludeDirs,
                     const tree::Prune& prune) {
  return registerTree(watches, first, projectDir, excludeDirs, prune, false);
}

}  // namespace frelvo::watch
