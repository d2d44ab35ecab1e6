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

#include <bit>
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

namespace {

constexpr uint16_t kAlive = 1;
constexpr uint16_t kWatched = 2;

constexpr uint32_t kFnvOffset = 2166136261u;

// FNV-1a, which can go on from the hash of a prefix: a child's hash is its
// parent's continued over "/" and its name.
uint32_t fnv(uint32_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

bool WatchTable::equals(uint32_t node, std::string_view path) const {
  for (;;) {
    const Node& n = nodes_[node];
    std::string_view name = nameOf(n);
    if (n.parent == kNone) {
      return path == name;
    }
    if (path.size() <= name.size() || !path.ends_with(name) ||
        path[path.size() - name.size() - 1] != '/') {
      return false;
    }
    path.remove_suffix(name.size() + 1);
    node = n.parent;
  }
}

size_t WatchTable::slotOf(uint32_t hash) const {
  // Fibonacci hashing spreads FNV's low bits over the table.
  return indexShift_ >= 32 ? 0 : (hash * 2654435769u) >> indexShift_;
}

uint32_t WatchTable::lookup(std::string_view path, uint32_t hash) const {
  if (index_.empty()) {
    return kNone;
  }
  const size_t mask = index_.size() - 1;
  for (size_t i = slotOf(hash);; i = (i + 1) & mask) {
    uint32_t v = index_[i];
    if (v == 0) {
      return kNone;
    }
    if (nodes_[v - 1].hash == hash && equals(v - 1, path)) {
      return v - 1;
    }
  }
}

void WatchTable::indexInsert(uint32_t node) {
  if ((indexed_ + 1) * 4 > index_.size() * 3) {
    size_t size = index_.empty() ? 16 : index_.size() * 2;
    index_.assign(size, 0);
    indexShift_ = 32 - std::countr_zero(size);
    indexed_ = 0;
    for (uint32_t n = 0; n < nodes_.size(); ++n) {
      if ((nodes_[n].flags & kAlive) && n != node) {
        indexInsert(n);
      }
    }
  }
  const size_t mask = index_.size() - 1;
  size_t i = slotOf(nodes_[node].hash);
  while (index_[i] != 0) {
    i = (i + 1) & mask;
  }
  index_[i] = node + 1;
  ++indexed_;
}

void WatchTable::indexErase(uint32_t node) {
  const size_t mask = index_.size() - 1;
  size_t i = slotOf(nodes_[node].hash);
  while (index_[i] != node + 1) {
    i = (i + 1) & mask;
  }
  // Shift later members of the probe run back so that no lookup stops early.
  for (size_t j = i;;) {
    j = (j + 1) & mask;
    if (index_[j] == 0) {
      break;
    }
    size_t home = slotOf(nodes_[index_[j] - 1].hash);
    bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!stays) {
      index_[i] = index_[j];
      i = j;
    }
  }
  index_[i] = 0;
  --indexed_;
}

uint32_t WatchTable::intern(std::string_view path) {
  // The parent's hash first: the whole path's goes on from it.
  const size_t slash = path.rfind('/');
  const bool hasParent = slash != std::string_view::npos && slash > 0;
  const uint32_t parentHash = hasParent ? fnv(kFnvOffset, path.substr(0, slash)) : 0;
  const uint32_t hash = hasParent ? fnv(parentHash, path.substr(slash)) : fnv(kFnvOffset, path);
  if (uint32_t n = lookup(path, hash); n != kNone) {
    return n;
  }
  uint32_t parent = hasParent ? lookup(path.substr(0, slash), parentHash) : kNone;
  std::string_view name = parent == kNone ? path : path.substr(slash + 1);
  uint32_t node;
  if (!freeNodes_.empty()) {
    node = freeNodes_.back();
    freeNodes_.pop_back();
  } else {
    node = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  nodes_[node] = Node{parent,
                      static_cast<uint32_t>(names_.size()),
                      static_cast<uint16_t>(name.size()),
                      kAlive,
                      hash,
                      0,
                      -1,
                      0};
  names_ += name;
  if (parent != kNone) {
    ++nodes_[parent].children;
  }
  indexInsert(node);
  return node;
}

// Frees node, and then each ancestor that only its children kept.
void WatchTable::release(uint32_t node) {
  while (node != kNone) {
    Node& n = nodes_[node];
    if ((n.flags & kWatched) || n.children > 0) {
      break;
    }
    indexErase(node);
    garbage_ += n.nameLen;
    n.flags = 0;
    freeNodes_.push_back(node);
    uint32_t parent = n.parent;
    if (parent != kNone) {
      --nodes_[parent].children;
    }
    node = parent;
  }
  if (garbage_ > 4096 && garbage_ * 2 > names_.size()) {
    compactNames();
  }
}

void WatchTable::compactNames() {
  std::string names;
  names.reserve(names_.size() - garbage_);
  for (Node& n : nodes_) {
    if (n.flags & kAlive) {
      uint32_t off = static_cast<uint32_t>(names.size());
      names += nameOf(n);
      n.nameOff = off;
    }
  }
  names_.swap(names);
  garbage_ = 0;
}

std::optional<WatchTable::Watch> WatchTable::Find(std::string_view path) const {
  uint32_t n = lookup(path, fnv(kFnvOffset, path));
  if (n == kNone || !(nodes_[n].flags & kWatched)) {
    return std::nullopt;
  }
  return Watch{nodes_[n].wd, nodes_[n].mask};
}

void WatchTable::Put(std::string_view path, Watch watch) {
  if (path.size() > UINT16_MAX || watch.wd < 0) {
    return;  // the kernel takes no such path and hands out no such descriptor
  }
  uint32_t node = intern(path);
  Node& n = nodes_[node];
  if (n.flags & kWatched) {
    if (n.wd != watch.wd && static_cast<size_t>(n.wd) < byWd_.size() && byWd_[n.wd] == node + 1) {
      byWd_[n.wd] = 0;
    }
  } else {
    n.flags |= kWatched;
    ++size_;
  }
  n.wd = watch.wd;
  n.mask = watch.mask;
  if (static_cast<size_t>(watch.wd) >= byWd_.size()) {
    byWd_.resize(watch.wd + 1);
  }
  byWd_[watch.wd] = node + 1;
}

void WatchTable::unwatch(uint32_t node) {
  nodes_[node].flags &= ~kWatched;
  --size_;
  release(node);
}

void WatchTable::Erase(std::string_view path) {
  uint32_t node = lookup(path, fnv(kFnvOffset, path));
  if (node == kNone || !(nodes_[node].flags & kWatched)) {
    return;
  }
  if (static_cast<size_t>(nodes_[node].wd) < byWd_.size()) {
    byWd_[nodes_[node].wd] = 0;
  }
  unwatch(node);
}

std::optional<std::string> WatchTable::PathOf(int32_t wd) const {
  // IN_Q_OVERFLOW comes with descriptor -1.
  if (wd < 0 || static_cast<size_t>(wd) >= byWd_.size() || byWd_[wd] == 0) {
    return std::nullopt;
  }
  size_t len = 0;
  for (uint32_t n = byWd_[wd] - 1; n != kNone; n = nodes_[n].parent) {
    len += nodes_[n].nameLen + 1;
  }
  std::string path(len - 1, '/');
  for (uint32_t n = byWd_[wd] - 1; n != kNone; n = nodes_[n].parent) {
    std::string_view name = nameOf(nodes_[n]);
    len -= name.size() + 1;
    path.replace(len, name.size(), name);
  }
  return path;
}

void WatchTable::Forget(int32_t wd) {
  if (wd < 0 || static_cast<size_t>(wd) >= byWd_.size() || byWd_[wd] == 0) {
    return;
  }
  uint32_t node = byWd_[wd] - 1;
  byWd_[wd] = 0;
  unwatch(node);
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
  auto known = table_.Find(name);
  if (known) {
    mask |= known->mask | IN_MASK_ADD;
  }
  int wd = inotify_add_watch(fd_, name.c_str(), mask);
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
    return platform::Errorf("can't remove non-existent inotify watch for: {}", name);
  }
  table_.Erase(name);
  // The kernel refuses (EINVAL) when it dropped the watch already, as it does
  // for a deleted directory whose IN_DELETE_SELF the reader has not seen yet.
  if (inotify_rm_watch(fd_, known->wd) != 0) {
    return platform::ErrnoError(errno);
  }
  return {};
}

Watcher::Item Watcher::Receive() {
  Item item;
  {
    std::unique_lock lock(handoffMu_);
    filledCv_.wait(lock, [this] { return closed_ || slot_.has_value(); });
    if (closed_) {
      return Item{};
    }
    item = std::move(*slot_);
    slot_.reset();
  }
  // Woken after the unlock, so the reader does not wake only to block on the mutex.
  takenCv_.notify_one();
  return item;
}

bool Watcher::deliver(Item item) {
  {
    std::lock_guard lock(handoffMu_);
    if (closed_) {
      return false;
    }
    slot_ = std::move(item);
  }
  filledCv_.notify_one();
  std::unique_lock lock(handoffMu_);
  takenCv_.wait(lock, [this] { return closed_ || !slot_.has_value(); });
  return !closed_;
}

void Watcher::Close() {
  {
    std::lock_guard lock(handoffMu_);
    closed_ = true;
    slot_.reset();
  }
  filledCv_.notify_all();
  takenCv_.notify_all();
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
    if (auto path = table_.PathOf(rec.wd)) {
      registered = std::move(*path);
      if (rec.mask & IN_DELETE_SELF) {
        table_.Forget(rec.wd);  // the kernel has dropped this watch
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
