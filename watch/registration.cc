// Registration: the walk hands directories to the watching thread in batches.
#include "watch/registration.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "platform/quote.h"
#include "tree/tree.h"
#include "watch/watch_limit.h"

namespace frelvo::watch {

namespace {

// Directories per hand-off: few enough that the first watches start at once,
// enough that the hand-offs cost nothing beside the system calls.
constexpr size_t kBatch = 64;

// What the walk has found and not yet handed over, and how it ended.
class Found {
 public:
  void Publish(std::vector<std::string>& batch) {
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
  bool Take(std::vector<std::string>& out) {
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
  std::vector<std::string> ready_;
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

}  // namespace

std::string Register(WatchControl& watches, const std::vector<std::string>& first,
                     const std::string& projectDir, const std::vector<std::string>& excludeDirs,
                     const tree::Prune& prune) {
  Found found;
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    std::vector<std::string> batch;
    platform::Error err = tree::TreeDirs(
        projectDir, excludeDirs,
        [&](const std::string& dir) {
          batch.push_back(dir);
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
      return fmt::format("tree dirs failed: {}\n", found.Err());
    }
    return fatal;
  };
  for (const auto& dir : first) {
    if (auto err = watches.Add(dir)) {
      return end(addFailed(dir, err));
    }
  }
  std::vector<std::string> batch;
  while (found.Take(batch)) {
    for (const auto& dir : batch) {
      if (auto err = watches.Add(dir)) {
        return end(addFailed(dir, err));
      }
    }
  }
  return end("");
}

}  // namespace frelvo::watch
