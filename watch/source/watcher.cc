// The inotify watcher: Add and Remove over the watch table, and Next, which
// reads the kernel's records and turns them into changes.
#include "watch/source/watcher.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/path.h"
#include "platform/quote.h"

namespace frelvo::watch {

namespace {

// IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
// | IN_DELETE_SELF | IN_MOVE_SELF.
constexpr uint32_t kWatchMask = 0xFC6;
static_assert(kWatchMask == (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                             IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF));

// Room for many records at their largest (header, NAME_MAX bytes and a NUL),
// so a burst is taken in few reads.
constexpr size_t kReadBufSize = 64 * (sizeof(inotify_event) + NAME_MAX + 1);

Item errorItem(Item::Kind kind, platform::Error err) {
  Item item;
  item.kind = kind;
  item.err = std::move(err);
  return item;
}

}  // namespace

std::pair<std::unique_ptr<Watcher>, platform::Error> Watcher::New() {
  platform::Fd fd(inotify_init1(IN_CLOEXEC));
  if (!fd.valid()) {
    return {nullptr, platform::ErrnoError(errno)};
  }
  platform::Fd wakeFd = Handshake::OpenWake();
  if (!wakeFd.valid()) {
    return {nullptr, platform::ErrnoError(errno)};
  }
  return {std::unique_ptr<Watcher>(new Watcher(std::move(fd), std::move(wakeFd))),
          platform::Error()};
}

Watcher::Watcher(platform::Fd fd, platform::Fd wakeFd)
    : fd_(std::move(fd)), handshake_(std::move(wakeFd)) {}

Watcher::~Watcher() = default;

platform::Error Watcher::Add(std::string_view path) {
  std::string name = platform::Clean(path);
  if (name.find('\0') != std::string::npos) {
    return platform::ErrnoError(EINVAL);  // the kernel would see a shorter, other path
  }
  std::lock_guard lock(mu_);
  uint32_t mask = kWatchMask;
  auto known = table_.Find(name);
  if (known) {
    mask |= known->mask | IN_MASK_ADD;
  }
  int wd = inotify_add_watch(fd_.get(), name.c_str(), mask);
  if (wd < 0) {
    return platform::ErrnoError(errno);
  }
  // A known path can come back with another descriptor (a new directory made
  // where a watched one was moved away): the new descriptor names it.
  table_.Put(name, WatchTable::Watch{wd, mask});
  return {};
}

platform::Error Watcher::Remove(std::string_view path) {
  std::string name = platform::Clean(path);
  std::lock_guard lock(mu_);
  auto known = table_.Find(name);
  if (!known) {
    return platform::Errorf("can't remove non-existent inotify watch for: {}",
                            platform::SafeName(name));
  }
  table_.Erase(name);
  // The kernel refuses (EINVAL) when it dropped the watch already, as it does
  // for a deleted directory whose IN_DELETE_SELF Next has not read yet.
  if (inotify_rm_watch(fd_.get(), known->wd) != 0) {
    return platform::ErrnoError(errno);
  }
  return {};
}

void Watcher::Close() {
  handshake_.Close();
}

bool Watcher::Fence() {
  return handshake_.Ask([this] { return gather(); });
}

uint64_t Watcher::Held() {
  drain();
  return base_ + records_.size();
}

size_t Watcher::gather() {
  drain();
  return records_.size();
}

void Watcher::drain() {
  for (;;) {
    pollfd p = {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
      return;
    }
    // Records already parsed point into the buffers read before.
    auto buf = std::make_unique<char[]>(kReadBufSize);
    ssize_t n = read(fd_.get(), buf.get(), kReadBufSize);
    if (n <= 0) {
      return;
    }
    if (auto err = ParseRecords({buf.get(), static_cast<size_t>(n)}, records_); err && !readErr_) {
      readErr_ = std::move(err);
    }
    drained_.push_back(std::move(buf));
  }
}

Item Watcher::Next() {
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
    while (next_ < records_.size() && !handshake_.At(next_)) {
      Record& rec = records_[next_];
      if (rec.mask & IN_Q_OVERFLOW) {
        rec.mask &= ~IN_Q_OVERFLOW;  // the rest of the record comes at the next call
        return errorItem(Item::Kind::kOverflow, platform::Error::New("inotify queue overflow"));
      }
      ++next_;
      Item item;
      if (take(rec, item)) {
        return item;
      }
    }
    if (handshake_.At(next_)) {
      continue;
    }
    if (readErr_) {
      return errorItem(Item::Kind::kError, std::exchange(readErr_, platform::Error()));
    }
    if (auto err = fill()) {
      return errorItem(Item::Kind::kError, std::move(err));
    }
  }
}

platform::Error Watcher::fill() {
  base_ += records_.size();
  records_.clear();
  drained_.clear();
  next_ = 0;
  // Both descriptors block in the kernel: no timer, no CPU while nothing changes.
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {handshake_.wakeFd(), POLLIN, 0}};
  if (poll(fds, 2, -1) < 0) {
    return errno == EINTR ? platform::Error() : platform::SyscallError("poll", errno);
  }
  if (fds[1].revents != 0) {
    handshake_.Woken();  // Close, or a fence
    return {};
  }
  if (fds[0].revents == 0) {
    return {};  // nothing to read yet
  }
  if (!buf_) {
    buf_.reset(new char[kReadBufSize]);
  }
  ssize_t n = read(fd_.get(), buf_.get(), kReadBufSize);
  if (n < 0) {
    return errno == EINTR || errno == EAGAIN ? platform::Error()
                                             : platform::SyscallError("read", errno);
  }
  readErr_ = n == 0 ? platform::Error::New("inotify: short read")
                    : ParseRecords({buf_.get(), static_cast<size_t>(n)}, records_);
  return {};
}

bool Watcher::take(const Record& rec, Item& item) {
  std::string registered;
  {
    std::lock_guard lock(mu_);
    if (auto path = table_.PathOf(rec.wd)) {
      registered = std::move(*path);
      if (rec.mask & IN_DELETE_SELF) {
        table_.Forget(rec.wd);  // the kernel has dropped this watch
      }
    }
  }
  if (rec.mask & IN_IGNORED) {
    return false;
  }
  item.kind = Item::Kind::kEvent;
  item.event.name = EventName(registered, rec.name);
  item.event.op = OpsFromMask(rec.mask);
  item.event.movedIn = (rec.mask & IN_MOVED_TO) != 0;
  item.event.dir = (rec.mask & (IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
  // A change to a name that is gone again by now (a write right before a
  // delete) is dropped; the delete itself still comes through.
  if (!(item.event.op & (kRemove | kRename))) {
    struct stat st;
    if (lstat(item.event.name.c_str(), &st) != 0 && errno == ENOENT) {
      return false;
    }
  }
  return true;
}

}  // namespace frelvo::watch
