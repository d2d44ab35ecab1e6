// The inotify watcher: watch tables, the reader thread and the hand-off to the event loop.
#include "watch/watcher.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/path.h"

namespace frelvo::watch {

namespace {

// IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
// | IN_DELETE_SELF | IN_MOVE_SELF.
constexpr uint32_t kWatchMask = 0xFC6;
static_assert(kWatchMask == (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                             IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF));

constexpr size_t kHeaderSize = 16;
static_assert(sizeof(inotify_event) == kHeaderSize);

// Room for many records at their largest (header, NAME_MAX bytes and a NUL),
// so a burst is taken in few reads.
constexpr size_t kReadBufSize = 64 * (kHeaderSize + NAME_MAX + 1);

Watcher::Item errorItem(platform::Error err) {
  Watcher::Item item;
  item.kind = Watcher::Item::Kind::kError;
  item.err = std::move(err);
  return item;
}

}  // namespace

platform::Error ParseRecords(std::string_view buf, std::vector<Record>& out) {
  size_t off = 0;
  while (off < buf.size()) {
    if (buf.size() - off < kHeaderSize) {
      return platform::Error::New("inotify: short read");
    }
    inotify_event header;
    memcpy(&header, buf.data() + off, kHeaderSize);  // buf need not be aligned
    off += kHeaderSize;
    if (buf.size() - off < header.len) {
      return platform::Error::New("inotify: short read");
    }
    std::string_view name = buf.substr(off, header.len);
    off += header.len;
    while (!name.empty() && name.back() == '\0') {
      name.remove_suffix(1);
    }
    out.push_back(Record{header.wd, header.mask, header.cookie, name});
  }
  return {};
}

uint32_t OpsFromMask(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    op |= kCreate;
  }
  if (mask & IN_MODIFY) {
    op |= kWrite;
  }
  if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    op |= kRemove;
  }
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) {
    op |= kRename;
  }
  if (mask & IN_ATTRIB) {
    op |= kChmod;
  }
  return op;
}

std::string EventName(std::string_view registered, std::string_view entry) {
  std::string name;
  name.reserve(registered.size() + 1 + entry.size());
  name += registered;
  if (!entry.empty()) {
    name += '/';
    name += entry;
  }
  return name;
}

std::pair<std::unique_ptr<Watcher>, platform::Error> Watcher::New() {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    return {nullptr, platform::ErrnoError(errno)};
  }
  int wakeFd = eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) {
    int e = errno;
    close(fd);
    return {nullptr, platform::ErrnoError(e)};
  }
  std::unique_ptr<Watcher> w(new Watcher(fd, wakeFd));
  try {
    w->reader_ = std::thread(&Watcher::readLoop, w.get());
  } catch (const std::system_error& e) {
    return {nullptr, platform::ErrnoError(e.code().value())};  // the destructor closes both
  }
  return {std::move(w), platform::Error()};
}

Watcher::Watcher(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

Watcher::~Watcher() {
  Close();
}

platform::Error Watcher::Add(std::string_view path) {
  std::string name = platform::Clean(path);
  if (name.find('\0') != std::string::npos) {
    return platform::ErrnoError(EINVAL);  // the kernel would see a shorter, other path
  }
  std::lock_guard lock(mu_);
  uint32_t mask = kWatchMask;
  auto it = watches_.find(name);
  if (it != watches_.end()) {
    mask |= it->second.mask | IN_MASK_ADD;
  }
  int wd = inotify_add_watch(fd_, name.c_str(), mask);
  if (wd < 0) {
    return platform::ErrnoError(errno);
  }
  if (it == watches_.end()) {
    it = watches_.emplace(std::move(name), Watch{wd, mask}).first;
  } else {
    // A known path can come back with another descriptor (a new directory
    // made where a watched one was moved away): its events must carry the
    // path, and the old descriptor no longer names it.
    if (pathOf(it->second.wd) == &it->first) {
      setPath(it->second.wd, nullptr);
    }
    it->second = Watch{wd, mask};
  }
  setPath(wd, &it->first);
  return {};
}

platform::Error Watcher::Remove(std::string_view path) {
  std::string name = platform::Clean(path);
  std::lock_guard lock(mu_);
  auto it = watches_.find(name);
  if (it == watches_.end()) {
    return platform::Errorf("can't remove non-existent inotify watch for: {}", name);
  }
  int32_t wd = it->second.wd;
  setPath(wd, nullptr);
  watches_.erase(it);
  // The kernel refuses (EINVAL) when it dropped the watch already, as it does
  // for a deleted directory whose IN_DELETE_SELF the reader has not seen yet.
  if (inotify_rm_watch(fd_, wd) != 0) {
    return platform::ErrnoError(errno);
  }
  return {};
}

const std::string* Watcher::pathOf(int32_t wd) const {
  // IN_Q_OVERFLOW comes with descriptor -1.
  return wd >= 0 && static_cast<size_t>(wd) < paths_.size() ? paths_[wd] : nullptr;
}

void Watcher::setPath(int32_t wd, const std::string* path) {
  if (wd < 0) {
    return;
  }
  if (static_cast<size_t>(wd) >= paths_.size()) {
    if (path == nullptr) {
      return;
    }
    paths_.resize(wd + 1);
  }
  paths_[wd] = path;
}

Watcher::Item Watcher::Receive() {
  std::unique_lock lock(handoffMu_);
  handoffCv_.wait(lock, [this] { return closed_ || slot_.has_value(); });
  if (closed_) {
    return Item{};
  }
  Item item = std::move(*slot_);
  slot_.reset();
  handoffCv_.notify_all();
  return item;
}

bool Watcher::deliver(Item item) {
  std::unique_lock lock(handoffMu_);
  if (closed_) {
    return false;
  }
  slot_ = std::move(item);
  handoffCv_.notify_all();
  handoffCv_.wait(lock, [this] { return closed_ || !slot_.has_value(); });
  return !closed_;
}

void Watcher::Close() {
  {
    std::lock_guard lock(handoffMu_);
    closed_ = true;
    slot_.reset();
  }
  handoffCv_.notify_all();
  if (reader_.joinable()) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    reader_.join();
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
}

void Watcher::readLoop() {
  std::unique_ptr<char[]> buf(new char[kReadBufSize]);
  std::vector<Record> records;
  for (;;) {
    // Both descriptors block in the kernel: no timer, no CPU while nothing changes.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (!deliver(errorItem(platform::SyscallError("poll", errno)))) {
        return;
      }
      continue;
    }
    if (fds[1].revents != 0) {
      return;  // Close
    }
    if (fds[0].revents == 0) {
      continue;
    }
    ssize_t n = read(fd_, buf.get(), kReadBufSize);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      if (!deliver(errorItem(platform::SyscallError("read", errno)))) {
        return;
      }
      continue;
    }
    records.clear();
    platform::Error err = n == 0 ? platform::Error::New("inotify: short read")
                                 : ParseRecords({buf.get(), static_cast<size_t>(n)}, records);
    for (const auto& rec : records) {
      if (!handle(rec)) {
        return;
      }
    }
    if (err && !deliver(errorItem(std::move(err)))) {
      return;
    }
  }
}

bool Watcher::handle(const Record& rec) {
  if ((rec.mask & IN_Q_OVERFLOW) &&
      !deliver(errorItem(platform::Error::New("inotify queue overflow")))) {
    return false;
  }
  std::string registered;
  {
    std::lock_guard lock(mu_);
    if (const std::string* path = pathOf(rec.wd)) {
      registered = *path;
      if (rec.mask & IN_DELETE_SELF) {
        // The kernel has dropped this watch; forget it so the tables match.
        setPath(rec.wd, nullptr);
        watches_.erase(registered);
      }
    }
  }
  if (rec.mask & IN_IGNORED) {
    return true;
  }
  Item item;
  item.kind = Item::Kind::kEvent;
  item.event.name = EventName(registered, rec.name);
  item.event.op = OpsFromMask(rec.mask);
  // A change to a name that is gone again by now (a write right before a
  // delete) is dropped; the delete itself still comes through.
  if (!(item.event.op & (kRemove | kRename))) {
    struct stat st;
    if (lstat(item.event.name.c_str(), &st) != 0 && errno == ENOENT) {
      return true;
    }
  }
  return deliver(std::move(item));
}

}  // namespace frelvo::watch
