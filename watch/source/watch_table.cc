// The watch table: 16-byte nodes that share their parent's path, an
// open-addressing index by path, and a descriptor-to-node array.
#include "watch/source/watch_table.h"

#include <algorithm>
#include <bit>

#include "platform/path.h"

namespace frelvo::watch {

namespace {

constexpr uint16_t kAlive = 1;
constexpr uint16_t kWatched = 2;
// A node's mask is a slot in masks_, kept in the bits above the flags.
constexpr unsigned kSlotShift = 2;
constexpr size_t kMaxMasks = size_t{1} << (16 - kSlotShift);

// Unwatched nodes wait for a sweep that frees those no child keeps; one runs
// once this many have gathered beyond what the last sweep left.
constexpr size_t kSweepSlack = 64;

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
// the parent's path. Nothing that can be worked out again is stored (the
// hash, the children, the mask itself), so 20,000 directories take about
// 320 KiB of nodes.
struct WatchTable::Node {
  uint32_t parent;
  uint32_t nameOff;  // in names_
  uint16_t nameLen;
  uint16_t bits;  // kAlive, kWatched, and the mask's slot
  int32_t wd;
};

WatchTable::WatchTable() = default;
WatchTable::~WatchTable() = default;

std::string_view WatchTable::nameOf(const Node& n) const {
  return {names_.data() + n.nameOff, n.nameLen};
}

uint32_t WatchTable::hashOf(uint32_t node) const {
  const Node& n = nodes_[node];
  if (n.parent == kNone) {
    return fnv(kFnvOffset, nameOf(n));
  }
  return fnv(fnv(hashOf(n.parent), "/"), nameOf(n));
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
    if (equals(v - 1, path)) {
      return v - 1;
    }
  }
}

void WatchTable::indexInsert(uint32_t node, uint32_t hash) {
  if ((indexed_ + 1) * 4 > index_.size() * 3) {
    size_t size = index_.empty() ? 16 : index_.size() * 2;
    index_.assign(size, 0);
    indexShift_ = 32 - std::countr_zero(size);
    indexed_ = 0;
    for (uint32_t n = 0; n < nodes_.size(); ++n) {
      if ((nodes_[n].bits & kAlive) && n != node) {
        indexInsert(n, hashOf(n));
      }
    }
  }
  const size_t mask = index_.size() - 1;
  size_t i = slotOf(hash);
  while (index_[i] != 0) {
    i = (i + 1) & mask;
  }
  index_[i] = node + 1;
  ++indexed_;
}

void WatchTable::indexErase(uint32_t node) {
  const size_t mask = index_.size() - 1;
  size_t i = slotOf(hashOf(node));
  while (index_[i] != node + 1) {
    i = (i + 1) & mask;
  }
  // Shift later members of the probe run back so that no lookup stops early.
  for (size_t j = i;;) {
    j = (j + 1) & mask;
    if (index_[j] == 0) {
      break;
    }
    size_t home = slotOf(hashOf(index_[j] - 1));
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
  // The parent's hash first: the whole path's goes on from it. A path at the
  // top ("a", "/a") has no parent node and is stored whole.
  const auto [dir, base] = platform::SplitPath(path);
  const bool hasParent = dir != "." && dir != "/";
  const uint32_t parentHash = hasParent ? fnv(kFnvOffset, dir) : 0;
  const uint32_t hash = hasParent ? fnv(fnv(parentHash, "/"), base) : fnv(kFnvOffset, path);
  if (uint32_t n = lookup(path, hash); n != kNone) {
    return n;
  }
  uint32_t parent = hasParent ? lookup(dir, parentHash) : kNone;
  std::string_view name = parent == kNone ? path : base;
  uint32_t node;
  if (!freeNodes_.empty()) {
    node = freeNodes_.back();
    freeNodes_.pop_back();
  } else {
    node = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  nodes_[node] = Node{parent, static_cast<uint32_t>(names_.size()),
                      static_cast<uint16_t>(name.size()), kAlive, -1};
  names_ += name;
  ++idle_;  // until Put watches it
  indexInsert(node, hash);
  return node;
}

uint16_t WatchTable::slotOfMask(uint32_t mask) {
  for (size_t s = 0; s < masks_.size(); ++s) {
    if (masks_[s] == mask) {
      return static_cast<uint16_t>(s);
    }
  }
  if (masks_.size() == kMaxMasks) {
    sweep();  // also drops the masks no watch uses any more
    if (masks_.size() == kMaxMasks) {
      return UINT16_MAX;
    }
  }
  masks_.push_back(mask);
  return static_cast<uint16_t>(masks_.size() - 1);
}

void WatchTable::sweep() {
  // Children counted afresh: a node that none keeps and that has no watch goes.
  std::vector<uint32_t> children(nodes_.size(), 0);
  for (const Node& n : nodes_) {
    if ((n.bits & kAlive) && n.parent != kNone) {
      ++children[n.parent];
    }
  }
  for (uint32_t start = 0; start < nodes_.size(); ++start) {
    for (uint32_t node = start; node != kNone;) {
      Node& n = nodes_[node];
      if (!(n.bits & kAlive) || (n.bits & kWatched) || children[node] > 0) {
        break;
      }
      indexErase(node);
      garbage_ += n.nameLen;
      n.bits = 0;
      freeNodes_.push_back(node);
      --idle_;
      node = n.parent;
      if (node != kNone) {
        --children[node];
      }
    }
  }
  idleAfterSweep_ = idle_;
  // The masks still in use, renumbered.
  std::vector<uint32_t> masks;
  std::vector<uint16_t> renumber(masks_.size(), UINT16_MAX);
  for (Node& n : nodes_) {
    if (n.bits & kWatched) {
      uint16_t& to = renumber[n.bits >> kSlotShift];
      if (to == UINT16_MAX) {
        to = static_cast<uint16_t>(masks.size());
        masks.push_back(masks_[n.bits >> kSlotShift]);
      }
      n.bits = static_cast<uint16_t>((n.bits & ((1u << kSlotShift) - 1)) | (to << kSlotShift));
    }
  }
  masks_.swap(masks);
  if (garbage_ > 4096 && garbage_ * 2 > names_.size()) {
    compactNames();
  }
}

void WatchTable::compactNames() {
  std::string names;
  names.reserve(names_.size() - garbage_);
  for (Node& n : nodes_) {
    if (n.bits & kAlive) {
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
  if (n == kNone || !(nodes_[n].bits & kWatched)) {
    return std::nullopt;
  }
  return Watch{nodes_[n].wd, masks_[nodes_[n].bits >> kSlotShift]};
}

void WatchTable::Put(std::string_view path, Watch watch) {
  if (path.size() > UINT16_MAX || watch.wd < 0) {
    return;  // the kernel takes no such path and hands out no such descriptor
  }
  const uint16_t slot = slotOfMask(watch.mask);
  if (slot == UINT16_MAX) {
    return;  // more distinct masks than slots: no caller has so many
  }
  uint32_t node = intern(path);
  Node& n = nodes_[node];
  if (n.bits & kWatched) {
    if (n.wd != watch.wd && static_cast<size_t>(n.wd) < byWd_.size() && byWd_[n.wd] == node + 1) {
      byWd_[n.wd] = 0;
    }
  } else {
    --idle_;
    ++size_;
  }
  n.bits = static_cast<uint16_t>(kAlive | kWatched | (slot << kSlotShift));
  n.wd = watch.wd;
  if (static_cast<size_t>(watch.wd) >= byWd_.size()) {
    byWd_.resize(watch.wd + 1);
  }
  byWd_[watch.wd] = node + 1;
}

void WatchTable::unwatch(uint32_t node) {
  nodes_[node].bits = kAlive;
  --size_;
  ++idle_;
  if (idle_ > idleAfterSweep_ + std::max(kSweepSlack, size_ / 2)) {
    sweep();
  }
}

void WatchTable::Erase(std::string_view path) {
  uint32_t node = lookup(path, fnv(kFnvOffset, path));
  if (node == kNone || !(nodes_[node].bits & kWatched)) {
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
