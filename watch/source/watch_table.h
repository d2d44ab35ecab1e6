// The watch table: path to watch (descriptor and mask) and descriptor to
// path, stored compactly for large trees.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frelvo::watch {

// Two tables: path to watch (descriptor and mask) and descriptor to path.
// Each path is stored once, as its last element below its parent directory's
// entry when the parent is stored too, so a large tree costs about 30 bytes
// per directory. Paths are taken as given (cleaned by the caller). Not
// thread-safe: its owner guards it.
class WatchTable {
 public:
  WatchTable();
  ~WatchTable();
  WatchTable(const WatchTable&) = delete;
  WatchTable& operator=(const WatchTable&) = delete;

  struct Watch {
    int32_t wd;
    uint32_t mask;
  };

  std::optional<Watch> Find(std::string_view path) const;

  // Sets path's watch and lets its descriptor name path, replacing what that
  // descriptor named before. A descriptor that path had before, and that
  // still named it, names nothing now.  The table holds up to 16,384 distinct
  // masks at a time; a watch with one more is not stored.
  void Put(std::string_view path, Watch watch);

  // Takes path out of the path table and deletes the descriptor-table entry of
  // its descriptor, whatever path that entry names.
  void Erase(std::string_view path);

  // The path that wd names.
  std::optional<std::string> PathOf(int32_t wd) const;

  // Takes the path that wd names out of both tables (the kernel dropped the watch).
  void Forget(int32_t wd);

  // Paths in the path table.
  size_t Size() const { return size_; }

 private:
  // One stored path element; laid out in watch_table.cc.
  struct Node;
  static constexpr uint32_t kNone = UINT32_MAX;

  std::string_view nameOf(const Node& n) const;
  // The hash of node's whole path, worked out from its elements.
  uint32_t hashOf(uint32_t node) const;
  bool equals(uint32_t node, std::string_view path) const;
  uint32_t lookup(std::string_view path, uint32_t hash) const;
  uint32_t intern(std::string_view path);
  // The slot of mask in masks_, added when new; UINT16_MAX when all are taken.
  uint16_t slotOfMask(uint32_t mask);
  void unwatch(uint32_t node);
  // Frees the unwatched nodes that no child keeps, and the unused masks.
  void sweep();
  size_t slotOf(uint32_t hash) const;
  void indexInsert(uint32_t node, uint32_t hash);
  void indexErase(uint32_t node);
  void compactNames();

  std::vector<Node> nodes_;
  std::vector<uint32_t> freeNodes_;
  std::string names_;
  size_t garbage_ = 0;           // bytes of names_ that no node uses
  std::vector<uint32_t> masks_;  // the distinct masks of the watches
  size_t idle_ = 0;              // live nodes without a watch
  size_t idleAfterSweep_ = 0;
  std::vector<uint32_t> index_;  // open addressing by path: node + 1, 0 for free
  unsigned indexShift_ = 32;
  size_t indexed_ = 0;
  std::vector<uint32_t> byWd_;  // node + 1 for each descriptor, 0 for none
  size_t size_ = 0;
};

}  // namespace frelvo::watch
