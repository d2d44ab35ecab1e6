// The polling watcher: each watched directory listed with getdents64, each
// entry's status read with fstatat, and the result compared with the last scan.
#include "watch/source/poller.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "platform/path.h"
#include "platform/quote.h"
#include "watch/source/inotify_records.h"

namespace frelvo::watch {

namespace {

// One getdents64 call fills this much; a directory of a few hundred entries
// takes a single call.
constexpr size_t kDirBufSize = 32 * 1024;

// A wait longer than this is as good as forever, and keeps the deadline's
// arithmetic far from overflowing.
constexpr std::chrono::nanoseconds kLongestInterval = std::chrono::hours(24 * 365 * 100);

uint64_t fold(uint64_t h, uint64_t v) {
  // splitmix64's finaliser over the running value and the next field.
  uint64_t x = h ^ (v + 0x9E3779B97F4A7C15 + (h << 6) + (h >> 2));
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9;
  x ^= x >> 27;
  x *= 0x94D049BB133111EB;
  x ^= x >> 31;
  return x;
}

uint64_t nameHash(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

// Marks an entry that has no name kept: a directory's.
constexpr std::pair<uint32_t, uint32_t> kNoName{UINT32_MAX, 0};

}  // namespace

uint64_t FileState(const struct stat& st) {
  uint64_t h = fold(0, static_cast<uint64_t>(st.st_size));
  h = fold(h, static_cast<uint64_t>(st.st_mtim.tv_sec));
  h = fold(h, static_cast<uint64_t>(st.st_mtim.tv_nsec));
  h = fold(h, static_cast<uint64_t>(st.st_ctim.tv_sec));
  h = fold(h, static_cast<uint64_t>(st.st_ctim.tv_nsec));
  h = fold(h, static_cast<uint64_t>(st.st_ino));
  return h | 1;  // never the directories' 0
}

std::pair<std::unique_ptr<Poller>, platform::Error> Poller::New(std::chrono::nanoseconds interval) {
  platform::Fd wakeFd = Handshake::OpenWake();
  if (!wakeFd.valid()) {
    return {nullptr, platform::ErrnoError(errno)};
  }
  return {std::unique_ptr<Poller>(new Poller(interval, std::move(wakeFd))), platform::Error()};
}

Poller::Poller(std::chrono::nanoseconds interval, platform::Fd wakeFd)
    : interval_(std::clamp(interval, std::chrono::nanoseconds(0), kLongestInterval)),
      handshake_(std::move(wakeFd)),
      due_(std::chrono::steady_clock::now() + interval_) {}

Poller::~Poller() = default;

platform::Error Poller::Add(std::string_view path) {
  std::string name = platform::Clean(path);
  if (name.find('\0') != std::string::npos) {
    return platform::ErrnoError(EINVAL);  // the kernel would see a shorter, other path
  }
  bool fresh;
  {
    std::lock_guard lock(mu_);
    if (byPath_.contains(name)) {
      return {};
    }
    // Below a new directory too: a walk of one just made adds what lies in it.
    fresh = std::any_of(created_.begin(), created_.end(), [&name](const std::string& dir) {
      return dir == name || platform::IsBelow(name, dir);
    });
  }
  platform::Fd fd(open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return platform::ErrnoError(errno);
  }
  auto dir = std::make_unique<Dir>();
  dir->path = std::move(name);
  struct stat st;
  if (fstat(fd.get(), &st) == 0) {
    dir->dev = st.st_dev;
    dir->ino = st.st_ino;
  }
  // The baseline is listed outside the lock, so a scan meanwhile goes on.
  if (!fresh) {
    Lister lister;
    list(fd.get(), *dir, lister, keepNames_.load(), nullptr, nullptr, nullptr);
  }
  fd.reset();
  std::lock_guard lock(mu_);
  if (byPath_.contains(dir->path)) {
    return {};  // added meanwhile by another thread
  }
  if (auto it = byInode_.find({dir->dev, dir->ino}); it != byInode_.end()) {
    Dir* known = it->second;
    byPath_.erase(known->path);
    known->path = std::move(dir->path);
    byPath_.emplace(known->path, known);
    return {};
  }
  byPath_.emplace(dir->path, dir.get());
  byInode_.emplace(std::pair{dir->dev, dir->ino}, dir.get());
  dirs_.push_back(std::move(dir));
  return {};
}

platform::Error Poller::Remove(std::string_view path) {
  std::string name = platform::Clean(path);
  std::lock_guard lock(mu_);
  auto it = byPath_.find(name);
  if (it == byPath_.end()) {
    return platform::Errorf("can't remove non-existent poll watch for: {}",
                            platform::SafeName(name));
  }
  Dir* dir = it->second;
  byPath_.erase(it);
  if (auto ino = byInode_.find({dir->dev, dir->ino}); ino != byInode_.end() && ino->second == dir) {
    byInode_.erase(ino);
  }
  std::erase_if(dirs_, [dir](const std::unique_ptr<Dir>& d) { return d.get() == dir; });
  return {};
}

void Poller::ReportRemovals(bool on) {
  if (keepNames_.exchange(on) == on || on) {
    return;  // unchanged, or names kept from each directory's next listing
  }
  std::lock_guard lock(mu_);
  for (const std::unique_ptr<Dir>& dir : dirs_) {
    dir->names.reset();
  }
}

void Poller::Close() {
  handshake_.Close();
}

bool Poller::Fence() {
  return handshake_.Ask([this] { return gather(); });
}

size_t Poller::gather() {
  // A scan now finds every change made before the fence was asked for.
  due_ = std::chrono::steady_clock::now() + interval_;
  Scan(pending_);
  return pending_.size();
}

Item Poller::Next() {
  handshake_.EnterNext();
  for (;;) {
    if (handshake_.closed()) {
      return Item{};
    }
    if (handshake_.Take(next_, [this] { return gather(); })) {
      Item item;
      item.kind = Item::Kind::kFence;
      return item;
    }
    if (next_ < pending_.size()) {
      Item item;
      item.kind = Item::Kind::kEvent;
      item.event = std::move(pending_[next_++]);
      return item;
    }
    base_ += pending_.size();
    pending_.clear();
    next_ = 0;
    const auto now = std::chrono::steady_clock::now();
    if (now < due_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - now).count();
      pollfd wake = {handshake_.wakeFd(), POLLIN, 0};
      if (poll(&wake, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))) < 0 &&
          errno != EINTR) {
        Item item;
        item.kind = Item::Kind::kError;
        item.err = platform::SyscallError("poll", errno);
        return item;
      }
      if ((wake.revents & POLLIN) != 0) {
        handshake_.Woken();  // Close, or a fence
      }
      continue;
    }
    // The interval runs from the start of a scan: a slow scan or a long
    // cycle makes the next scan come at once, never two at once.
    due_ = now + interval_;
    Scan(pending_);
  }
}

void Poller::Scan(std::vector<Event>& out) {
  {
    std::lock_guard lock(mu_);
    created_.clear();
  }
  const bool keepNames = keepNames_.load();
  // The directories come mostly in the walk's order, parents first: each one
  // whose parent was opened just before is opened relative to it, which
  // spares the kernel the walk along the whole path.
  for (size_t i = 0;; ++i) {
    std::lock_guard lock(mu_);
    if (i >= dirs_.size()) {
      break;
    }
    Dir& dir = *dirs_[i];
    while (!chain_.empty() && !platform::IsBelow(dir.path, chain_.back().path)) {
      chain_.pop_back();
    }
    auto [parent, base] = platform::SplitPath(dir.path);
    const bool relative = !chain_.empty() && chain_.back().path == parent;
    platform::Fd fd(relative ? openat(chain_.back().fd.get(), std::string(base).c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (scanDir(dir, fd.get(), keepNames, out)) {
      chain_.push_back({dir.path, std::move(fd)});
    }
  }
  chain_.clear();
}

bool Poller::scanDir(Dir& dir, int fd, bool keepNames, std::vector<Event>& out) {
  if (fd < 0) {
    // Gone: reported once. Unreadable for now: its last listing stands.
    if ((errno == ENOENT || errno == ENOTDIR) && !dir.gone) {
      dir.gone = true;
      // Its files went with it, as an unlink of each would have told.
      if (keepNames) {
        const size_t first = out.size();
        removed(dir, nullptr, out);
        std::sort(out.begin() + static_cast<ptrdiff_t>(first), out.end(),
                  [](const Event& a, const Event& b) { return a.name < b.name; });
      }
      Event event;
      event.name = dir.path;
      event.op = kRemove;
      event.watchedDir = true;
      out.push_back(std::move(event));
    }
    return false;
  }
  dir.gone = false;
  // Another directory made under the same name: its inode names it from now on.
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_dev != dir.dev || st.st_ino != dir.ino)) {
    if (auto it = byInode_.find({dir.dev, dir.ino}); it != byInode_.end() && it->second == &dir) {
      byInode_.erase(it);
    }
    dir.dev = st.st_dev;
    dir.ino = st.st_ino;
    byInode_.emplace(std::pair{dir.dev, dir.ino}, &dir);
  }
  list(fd, dir, lister_, keepNames, &out, &created_, &byPath_);
  return true;
}

void Poller::removed(const Dir& dir, const std::vector<Entry>* keep, std::vector<Event>& out) {
  if (dir.names == nullptr) {
    return;
  }
  const std::string& names = *dir.names;
  size_t at = 0;
  for (const Entry& entry : dir.entries) {
    if (entry.state == 0 || at >= names.size()) {
      continue;
    }
    const size_t end = names.find('\0', at);
    const std::string_view name(names.data() + at, end - at);
    at = end + 1;
    const bool kept = keep != nullptr && std::binary_search(keep->begin(), keep->end(), entry,
                                                            [](const Entry& a, const Entry& b) {
                                                              return a.name < b.name;
                                                            });
    if (!kept) {
      out.push_back(Event{EventName(dir.path, name), kRemove});
    }
  }
}

void Poller::list(int fd, Dir& dir, Lister& lister, bool keepNames, std::vector<Event>* out,
                  std::unordered_set<std::string>* created,
                  const std::unordered_map<std::string_view, Dir*>* watched) {
  lister.entries.clear();
  lister.events.clear();
  lister.names.clear();
  lister.spans.clear();
  // Kept alongside entries: a file's name, a directory's none.
  auto keep = [&lister, keepNames](const Entry& entry, std::string_view name) {
    lister.entries.push_back(entry);
    if (!keepNames) {
      return;
    }
    if (entry.state == 0) {
      lister.spans.push_back(kNoName);
      return;
    }
    lister.spans.emplace_back(static_cast<uint32_t>(lister.names.size()),
                              static_cast<uint32_t>(name.size()));
    lister.names.append(name);
  };
  if (lister.buf.empty()) {
    lister.buf.resize(kDirBufSize);
  }
  auto last = [&dir](uint64_t name) -> const Entry* {
    auto it = std::lower_bound(dir.entries.begin(), dir.entries.end(), name,
                               [](const Entry& e, uint64_t n) { return e.name < n; });
    return it != dir.entries.end() && it->name == name ? &*it : nullptr;
  };
  bool changed = false;
  for (;;) {
    ssize_t n = getdents64(fd, lister.buf.data(), lister.buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return;  // a listing cut short says nothing of what is missing: keep the last
    }
    if (n == 0) {
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(lister.buf.data() + off);
      off += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") {
        continue;
      }
      Entry entry{nameHash(name), 0};
      const Entry* before = last(entry.name);
      struct stat st;
      bool nonEmptyFile = false;
      if (d->d_type != DT_DIR) {
        if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno != ENOENT && before != nullptr) {
            keep(*before, name);  // status unreadable: no change
          }
          continue;  // ENOENT: removed since it was listed
        }
        if (!S_ISDIR(st.st_mode)) {
          entry.state = FileState(st);
          nonEmptyFile = S_ISREG(st.st_mode) && st.st_size > 0;
        }
      }
      keep(entry, name);
      if (before != nullptr && before->state == entry.state) {
        continue;
      }
      changed = true;
      if (out == nullptr) {
        continue;
      }
      if (entry.state == 0) {
        // One watched already (added with the directory it is in) is no news.
        std::string path = EventName(dir.path, name);
        std::string cleaned = platform::Clean(path);
        if (!watched->contains(cleaned)) {
          lister.events.push_back(Event{std::move(path), kCreate});
          created->insert(std::move(cleaned));
        }
      } else if ((before != nullptr && before->state != 0) || nonEmptyFile) {
        lister.events.push_back(Event{EventName(dir.path, name), kWrite});
      }
    }
  }
  if (!changed && lister.entries.size() == dir.entries.size() &&
      (dir.names != nullptr) == keepNames) {
    return;  // every entry as it was, none gone, and the names as asked
  }
  auto byName = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  if (!keepNames) {
    std::sort(lister.entries.begin(), lister.entries.end(), byName);
    dir.entries.assign(lister.entries.begin(), lister.entries.end());
    dir.names.reset();
  } else {
    lister.order.resize(lister.entries.size());
    std::iota(lister.order.begin(), lister.order.end(), 0);
    std::sort(lister.order.begin(), lister.order.end(), [&lister](uint32_t a, uint32_t b) {
      return lister.entries[a].name < lister.entries[b].name;
    });
    std::vector<Entry> sorted;
    sorted.reserve(lister.entries.size());
    auto names = std::make_unique<std::string>();
    names->reserve(lister.names.size() + lister.entries.size());
    for (uint32_t i : lister.order) {
      sorted.push_back(lister.entries[i]);
      if (const auto [at, size] = lister.spans[i]; at != kNoName.first) {
        names->append(lister.names, at, size).push_back('\0');
      }
    }
    // What the last listing named and this one lacks is gone.
    if (out != nullptr) {
      removed(dir, &sorted, lister.events);
    }
    dir.entries = std::move(sorted);
    dir.names = std::move(names);
  }
  if (out != nullptr) {
    std::sort(lister.events.begin(), lister.events.end(),
              [](const Event& a, const Event& b) { return a.name < b.name; });
    std::move(lister.events.begin(), lister.events.end(), std::back_inserter(*out));
  }
}

}  // namespace frelvo::watch
