// Finding files written before a watch could report them.
#include "watch/written_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.h"
#include "platform/path.h"

namespace frelvo::watch {

namespace {

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Named as the watcher names an entry of a registered directory; name is
// reused from one entry to the next.
bool counted(int dirFd, const std::string& cleaned, const char* entry, const ChangeRules& rules,
             const std::function<bool(const struct stat&)>& keep, std::string& name) {
  name.assign(cleaned).append("/").append(entry);
  struct stat st;
  return rules.Counts(name) && fstatat(dirFd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && keep(st);
}

}  // namespace

std::optional<std::string> FirstCountedOf(std::string_view dir,
                                          const std::vector<std::string>& names,
                                          const ChangeRules& rules,
                                          const std::function<bool(const struct stat&)>& keep) {
  const std::string cleaned = platform::Clean(dir);
  platform::Fd fd(open(cleaned.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::string name;
  for (const auto& entry : names) {
    if (counted(fd.get(), cleaned, entry.c_str(), rules, keep, name)) {
      return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FirstCountedFile(std::string_view dir, const ChangeRules& rules,
                                            const std::function<bool(const struct stat&)>& keep) {
  const std::string cleaned = platform::Clean(dir);
  platform::Fd fd(open(cleaned.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::nullopt;
  }
  // Read straight into a buffer on the stack: no stream to set up for each
  // of a tree's directories.
  alignas(dirent64) char buf[8192];
  std::string name;  // one buffer for every entry's name
  for (;;) {
    const ssize_t n = getdents64(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      off += e->d_reclen;
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) {
        continue;
      }
      if (counted(fd.get(), cleaned, e->d_name, rules, keep, name)) {
        return name;
      }
    }
  }
}

// The fine clock, not the coarse one that most stamps come from: a file
// system that stamps finely gives a write a time past the last coarse tick,
// and every stamp of a write made before this reading is at most the reading.
timespec RealtimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

timespec NextStampTick() {
  timespec tick{};
  clock_getres(CLOCK_REALTIME_COARSE, &tick);
  // The coarse clock shows a tick late, and a finely stamped write can lie
  // past the tick shown: the tick awaited is one past the fine time now.
  const timespec start = RealtimeNow();
  // Naps of a tenth of a tick: a write in the moment between the tick and
  // the reading that sees it is stamped as later ones are, which at worst
  // counts a write made just before the start.
  const timespec nap{0, std::max<long>(tick.tv_nsec / 10, 10000)};
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (before(start, now)) {
      return now;
    }
    nanosleep(&nap, nullptr);
  }
}

platform::Error WrittenBetween::Add(std::string_view path) {
  platform::Error err = watches_.Add(path);
  if (err || hit_.load(std::memory_order_relaxed) || path == last_) {
    return err;
  }
  last_ = path;
  // Read once the watch is in place: a write after it is the watch's to
  // report, and one before it is stamped no later than this.
  queue(Look{std::string(path), now_(), std::nullopt});
  return err;
}

platform::Error WrittenBetween::AddListed(std::string_view path, std::vector<std::string>* files,
                                          const std::function<bool()>& changed) {
  platform::Error err = watches_.Add(path);
  if (err) {
    return err;
  }
  if (hit_.load(std::memory_order_relaxed) || path == last_) {
    (void)changed();
    return {};
  }
  last_ = path;
  Look next{std::string(path), now_(), std::nullopt};
  // Asked after the reading: unchanged until then, the listing holds every
  // entry there was while the watch went in.
  if (!changed() && files != nullptr) {
    next.names = std::move(*files);
  }
  queue(std::move(next));
  return {};
}

void WrittenBetween::queue(Look next) {
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(next));
  }
  ready_.notify_one();
  if (!looker_.joinable()) {
    looker_ = std::thread([this] { look(); });
  }
}

void WrittenBetween::look() {
  for (;;) {
    Look next;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) {
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_one();
    if (found_) {
      continue;  // the rest only drained, so that Add never waits for room
    }
    const timespec until = next.until;
    auto inWindow = [this, until](const struct stat& st) {
      return !before(st.st_mtim, since_) && !before(until, st.st_mtim);
    };
    found_ = next.names ? FirstCountedOf(next.dir, *next.names, rules_, inWindow)
                        : FirstCountedFile(next.dir, rules_, inWindow);
    if (found_) {
      hit_.store(true, std::memory_order_relaxed);
    }
  }
}

void WrittenBetween::finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_one();
  if (looker_.joinable()) {
    looker_.join();
  }
}

}  // namespace frelvo::watch
