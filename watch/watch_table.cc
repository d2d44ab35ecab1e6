// The watch table: nodes that share their parent's path, an open-addressing
// index by path, and a descriptor-to-node array.
#include "watch/watch_table.h"

#include <bit>

namespace frelvo::watch {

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

// A path element: the whole path when parent is kNone, else the name below
// the parent's path. 28 bytes, so a tree of 20,000 directories costs about half a megabyte.
struct WatchTable::Node {
  uint32_t parent;
  uint32_t nameOff;  // in names_
  uint16_t nameLen;
  uint16_t flags;
  uint32_t hash;      // of the whole path
  uint32_t children;  // nodes whose parent this is; they keep it alive
  int32_t wd;
  uint32_t mask;
};

WatchTable::WatchTable() = default;
WatchTable::~WatchTable() = default;

std::string_view WatchTable::nameOf(const Node& n) const {
  return {names_.data() + n.nameOff, n.nameLen};
}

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

}  // namespace frelvo::watch
