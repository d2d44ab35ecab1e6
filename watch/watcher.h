// The file-system watcher: a thin layer over one inotify instance.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace frelvo::watch {

// Operation bits of a change event; one kernel event may carry several.
inline constexpr uint32_t kCreate = 1;  // IN_CREATE, IN_MOVED_TO
inline constexpr uint32_t kWrite = 2;   // IN_MODIFY
inline constexpr uint32_t kRemove = 4;  // IN_DELETE, IN_DELETE_SELF
inline constexpr uint32_t kRename = 8;  // IN_MOVED_FROM, IN_MOVE_SELF
inline constexpr uint32_t kChmod = 16;  // IN_ATTRIB

// A change as the event loop sees it.
struct Event {
  std::string name;  // registered path of the watch, then "/" and the entry name if any
  uint32_t op = 0;
};

// One record as the kernel lays it out: a 16-byte header, then the entry
// name padded with NULs to the length in the header. name is without the padding.
struct Record {
  int32_t wd = 0;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string_view name;
};

// Splits what one read of an inotify descriptor returned into its records,
// in order, appending them to out (the names point into buf). A trailing
// fragment shorter than its header or name is an error; the records before
// it are kept.
platform::Error ParseRecords(std::string_view buf, std::vector<Record>& out);

// The operation bits for an inotify event mask.
uint32_t OpsFromMask(uint32_t mask);

// The name of an event: the watch's registered path, and "/" and the entry
// name when the record carries one. The joined result is not cleaned, so an
// entry of "." is reported as "./main.go".
std::string EventName(std::string_view registered, std::string_view entry);

// The watcher's two tables: path to watch (descriptor and mask) and
// descriptor to path. Each path is stored once, as its last element below its
// parent directory's entry when the parent is stored too, so a large tree
// costs a few dozen bytes per directory. Paths are taken as given (cleaned by
// the caller). Not thread-safe: the watcher's lock guards it.
class WatchTable {
 public:
  struct Watch {
    int32_t wd;
    uint32_t mask;
  };

  std::optional<Watch> Find(std::string_view path) const;

  // Sets path's watch and lets its descriptor name path, replacing what that
  // descriptor named before. A descriptor that path had before, and that
  // still named it, names nothing now.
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
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Node {
    uint32_t parent;   // kNone: name holds the whole path
    uint32_t nameOff;  // in names_
    uint16_t nameLen;
    uint16_t flags;
    uint32_t hash;      // of the whole path
    uint32_t children;  // nodes whose parent this is; they keep it alive
    int32_t wd;
    uint32_t mask;
  };

  std::string_view nameOf(const Node& n) const { return {names_.data() + n.nameOff, n.nameLen}; }
  bool equals(uint32_t node, std::string_view path) const;
  uint32_t lookup(std::string_view path, uint32_t hash) const;
  uint32_t intern(std::string_view path);
  void unwatch(uint32_t node);
  void release(uint32_t node);
  size_t slotOf(uint32_t hash) const;
  void indexInsert(uint32_t node);
  void indexErase(uint32_t node);
  void compactNames();

  std::vector<Node> nodes_;
  std::vector<uint32_t> freeNodes_;
  std::string names_;
  size_t garbage_ = 0;           // bytes of names_ that no node uses
  std::vector<uint32_t> index_;  // open addressing by path: node + 1, 0 for free
  unsigned indexShift_ = 32;
  size_t indexed_ = 0;
  std::vector<uint32_t> byWd_;  // node + 1 for each descriptor, 0 for none
  size_t size_ = 0;
};

// Watches directories and hands their changes, one at a time, to one receiver.
//
// Paths are cleaned before use (empty becomes "."). Two tables, path to watch
// and watch descriptor to path, sit under one lock that Add, Remove and the
// reader share; the reader never holds it while it waits for the receiver.
class Watcher {
 public:
  // What Receive hands over: a change, an error, or word that the watcher is closed.
  struct Item {
    enum class Kind { kEvent, kError, kClosed };
    Kind kind = Kind::kClosed;
    Event event;
    platform::Error err;
  };

  // Opens the inotify instance (and the descriptor that wakes the reader for
  // Close), both close-on-exec, and starts the reader.
  static std::pair<std::unique_ptr<Watcher>, platform::Error> New();

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the directory at path; a path already watched gets its mask
  // added to. The error is the system's, unchanged ("no space left on device").
  platform::Error Add(std::string_view path);

  // Stops watching path. The table entries go before the kernel is asked, so
  // they are gone even when the kernel refuses.
  platform::Error Remove(std::string_view path);

  // Waits for the next change or error. The reader waits until it is taken,
  // so whatever happens meanwhile stays queued in the kernel.
  Item Receive();

  // Stops the reader and closes the descriptors; Receive then reports kClosed.
  void Close();

 private:
  Watcher(int fd, int wakeFd);
  void readLoop();
  // Turns one record into an event for the receiver; false once closed.
  bool handle(const Record& rec);
  // Hands item to the receiver and waits until it is taken; false once closed.
  bool deliver(Item item);

  int fd_;
  int wakeFd_;

  std::mutex mu_;  // guards table_
  WatchTable table_;

  std::mutex handoffMu_;              // guards slot_ and closed_
  std::condition_variable filledCv_;  // the receiver waits here for an item
  std::condition_variable takenCv_;   // the reader waits here until it is taken
  std::optional<Item> slot_;
  bool closed_ = false;

  std::thread reader_;
};

}  // namespace frelvo::watch
