// The file-system watcher: one inotify instance, its watches, and its records
// read and turned into changes on the caller's thread.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"
#include "watch/source/event.h"
#include "watch/source/handshake.h"
#include "watch/source/inotify_records.h"
#include "watch/source/watch_table.h"

namespace frelvo::watch {

// Watches directories and reads their changes, one at a time, on the thread
// that calls Next: no thread of its own, so a change waits in the kernel's
// queue until it is asked for.
//
// Paths are cleaned before use (empty becomes "."). The watch table sits
// under one lock, which Add and Remove (from any thread) and Next share, each
// only for its table work; Next never holds it while it waits for the kernel.
// One thread at a time calls Next.
class Watcher final : public EventSource, public WatchControl {
 public:
  // Opens the inotify instance and the descriptor that wakes Next for Close,
  // both close-on-exec.
  static std::pair<std::unique_ptr<Watcher>, platform::Error> New();

  ~Watcher() override;  // closes the descriptors; no Next may be running
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the directory at path; a path already watched gets its mask
  // added to. The error is the system's, unchanged ("no space left on device").
  platform::Error Add(std::string_view path) override;

  // Stops watching path. The table entries go before the kernel is asked, so
  // they are gone even when the kernel refuses.
  platform::Error Remove(std::string_view path) override;

  // The next change, error or overflow, waiting for the kernel when none is
  // read yet. Records come in the kernel's order; IN_IGNORED records are
  // dropped, and so is a change other than a remove or rename whose name no
  // longer exists when its turn comes. A failed wait or read, or a read that
  // ends inside a record, is an error item, and the next call reads on.
  Item Next() override;

  // Makes a waiting or later Next return kClosed. Any thread may call it.
  void Close();

  // The kernel queues a record in the call that makes the change, so the
  // fence comes after every record queued by the time Next sees the request.
  bool Fence() override;

  // Held reads what the kernel has queued by now.
  uint64_t Taken() const override { return base_ + next_; }
  uint64_t Held() override;

 private:
  Watcher(platform::Fd fd, platform::Fd wakeFd);
  // Reads what the kernel holds now; the count of records gathered.
  size_t gather();
  // Appends every record the kernel holds now, without waiting.
  void drain();
  // Waits until the kernel has records (or Close was called) and reads them.
  platform::Error fill();
  // The change rec stands for, with the table kept up to date; false when
  // the record is dropped.
  bool take(const Record& rec, Item& item);

  platform::Fd fd_;
  Handshake handshake_;

  std::mutex mu_;  // guards table_
  WatchTable table_;

  // The records of the last read and the next one to hand out; only the
  // thread in Next uses them.
  std::unique_ptr<char[]> buf_;
  std::vector<Record> records_;
  size_t next_ = 0;
  uint64_t base_ = 0;        // records taken before those in records_
  platform::Error readErr_;  // handed out after the records before it
  // The read buffers that records_ still points into, besides buf_.
  std::vector<std::unique_ptr<char[]>> drained_;
};

}  // namespace frelvo::watch
