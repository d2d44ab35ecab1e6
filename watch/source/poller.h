// The polling watcher: the watched directories listed every interval and
// compared with the last listing, for file systems whose changes raise no
// inotify event (a host's files seen from a container or VM, network mounts).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"
#include "watch/source/event.h"
#include "watch/source/handshake.h"

namespace frelvo::watch {

// What a file's status says about its content: a hash of its size,
// modification time, change time (both to the nanosecond) and inode, never
// zero (zero marks a directory). Access time, links and owner do not count.
uint64_t FileState(const struct stat& st);

// Watches directories as the inotify watcher does (each one alone, not what
// lies below it) and finds their changes by listing them: Next waits for the
// interval to pass since the last scan began, lists and stats every watched
// directory, and hands out what differs from the scan before, one change at
// a time, in the same form the inotify watcher uses:
// - a file whose FileState differs is a write ("dir/name"); so is a new
//   regular file that is not empty, while a new empty one only counts from
//   its first change, as with inotify;
// - a new subdirectory not watched yet is a create, which the loop adds as a watch;
// - a watched directory that is gone is a remove with watchedDir set;
// - while removals are asked for (ReportRemovals), a file that is gone,
//   removed or renamed away, is a remove ("dir/name"), and so is each file
//   of a watched directory that is gone, before that directory's remove.
// Otherwise removed files, and files whose status cannot be read, are no change.
// A scan runs only inside Next, on the loop's thread, so changes made while a
// cycle runs are found by the next scan; nothing else runs between scans.
//
// State per file: its name's hash and its FileState, 16 bytes, in one sorted
// array per directory; no name is kept, except while removals are asked for:
// only then can a file that is gone be named. Paths are cleaned (empty is ".").
// Add and Remove may be called from any thread; one lock guards the table and
// is held for one directory's listing at a time. One thread at a time calls Next.
class Poller final : public EventSource, public WatchControl {
 public:
  // A poller that scans every interval, and the descriptor that wakes Next
  // for Close (close-on-exec).
  static std::pair<std::unique_ptr<Poller>, platform::Error> New(std::chrono::nanoseconds interval);

  ~Poller() override;  // no Next may be running
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches the directory at path. What it holds now is the baseline, except
  // for a directory the last scan reported as created, or one below it:
  // everything its first scan finds is new. A path already watched changes nothing; another name
  // for a watched directory (same device and inode) renames its watch, as the
  // kernel does. The error is the system's ("no such file or directory").
  platform::Error Add(std::string_view path) override;

  // Stops watching path.
  platform::Error Remove(std::string_view path) override;
  bool ReportsFilesOfNewDirs() const override { return true; }

  // The next change, scanning when none is left from the last scan and
  // waiting for the interval first.
  Item Next() override;

  // Whether removed files are reported. Turned on, each directory's names
  // are kept from its next listing on (a removal before that is no change);
  // turned off, they are dropped. Any thread may call it.
  void ReportRemovals(bool on) override;

  // What the last scan found is held; no scan is made for Held.
  uint64_t Taken() const override { return base_ + next_; }
  uint64_t Held() override { return base_ + pending_.size(); }

  // Makes a waiting or later Next return kClosed. Any thread may call it.
  void Close();

  // The fence comes after the changes a scan made at the request finds.
  bool Fence() override;

  // One scan now: the changes since the last one, appended to out in the
  // order Next hands them out (by watch, then by name).
  void Scan(std::vector<Event>& out);

 private:
  struct Entry {
    uint64_t name;   // hash of the entry's name
    uint64_t state;  // FileState, or 0 for a directory
  };
  struct Dir {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Entry> entries;  // sorted by name hash
    // While removals are reported: the name of each file (not directory)
    // entry, each followed by a NUL, in the order of entries.
    std::unique_ptr<std::string> names;
    bool gone = false;  // its removal was reported
  };
  // Scratch space for listing one directory, one per thread that lists.
  struct Lister {
    std::vector<char> buf;
    std::vector<Entry> entries;
    std::vector<Event> events;
    // With names kept: the files' names, and where each entry's lies in them.
    std::string names;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    std::vector<uint32_t> order;
  };

  Poller(std::chrono::nanoseconds interval, platform::Fd wakeFd);
  // A scan now, with the interval counted from it; the count of changes gathered.
  size_t gather();
  // Lists the open directory fd into dir's entries, and with keepNames
  // its files' names. With out, appends its changes there, and the new
  // subdirectories not in watched to created too.
  static void list(int fd, Dir& dir, Lister& lister, bool keepNames, std::vector<Event>* out,
                   std::unordered_set<std::string>* created,
                   const std::unordered_map<std::string_view, Dir*>* watched);
  // Appends a remove for each file of dir's last listing that keep does
  // not hold (all of them without keep), by name.
  static void removed(const Dir& dir, const std::vector<Entry>* keep, std::vector<Event>& out);
  // Lists dir from fd, its open descriptor (or -1, errno saying why it
  // could not be opened); true when fd was open, and stays so.
  bool scanDir(Dir& dir, int fd, bool keepNames, std::vector<Event>& out);

  const std::chrono::nanoseconds interval_;
  Handshake handshake_;
  std::atomic<bool> keepNames_{false};

  std::mutex mu_;  // guards the fields below it up to the next comment
  std::vector<std::unique_ptr<Dir>> dirs_;
  std::unordered_map<std::string_view, Dir*> byPath_;  // keys are the Dirs' paths
  std::map<std::pair<dev_t, ino_t>, Dir*> byInode_;
  // Directories the last scan reported as created, cleaned.
  std::unordered_set<std::string> created_;

  // Only the thread in Next (or Scan) uses these.
  struct Open {
    std::string path;
    platform::Fd fd;
  };
  std::vector<Open> chain_;  // the last directory scanned and its watched ancestors, open
  Lister lister_;
  std::vector<Event> pending_;
  size_t next_ = 0;
  uint64_t base_ = 0;  // changes taken before those in pending_
  std::chrono::steady_clock::time_point due_;
};

}  // namespace frelvo::watch
