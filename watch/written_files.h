// Files written where no watch saw them: from the first cycle on until their
// directory was watched, and in a directory made just before its watch was in
// place.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "watch/change_rules.h"
#include "watch/source/event.h"

namespace frelvo::watch {

// The first regular file directly in dir that rules count and keep accepts,
// named as a watch of dir names its entries (dir cleaned, "/", the entry's
// name); nullopt when there is none or dir cannot be listed. Links are not
// followed.
std::optional<std::string> FirstCountedFile(std::string_view dir, const ChangeRules& rules,
                                            const std::function<bool(const struct stat&)>& keep);

// FirstCountedFile, looking only at names, dir's entries as a listing of it
// gave them; nullopt too when dir cannot be opened.
std::optional<std::string> FirstCountedOf(std::string_view dir,
                                          const std::vector<std::string>& names,
                                          const ChangeRules& rules,
                                          const std::function<bool(const struct stat&)>& keep);

// The clock file times are stamped by.
timespec RealtimeNow();

// Waits for the first tick of the coarse clock that the kernel stamps most
// file times from that lies past the time now (a tick or a little more), and
// returns it. A write made after this returns is stamped no earlier, and one
// made before this was called, however finely stamped, earlier. Taken as the
// time a search by stamps begins, it needs no write made in the tick of the
// start to be told apart from one made just before it.
timespec NextStampTick();

// Adds watches through watches, and looks once in each directory it adds for
// a file that rules count and that was last modified from since on: a write
// that landed before the directory's watch was in place. A file is counted
// up to the time read right after the watch went in, that time included, so
// that no write made before the watch is missed; one made in that instant
// may be counted twice, by this and by the watch. Found() gives the first
// such file.
// The looking is done by a thread of its own, so that the thread adding the
// watches lists nothing; the time is still read by Add, right after each watch.
class WrittenBetween final : public WatchControl {
 public:
  WrittenBetween(WatchControl& watches, const ChangeRules& rules, timespec since,
                 std::function<timespec()> now = RealtimeNow)
      : watches_(watches), rules_(rules), since_(since), now_(std::move(now)) {}
  ~WrittenBetween() override { finish(); }
  WrittenBetween(const WrittenBetween&) = delete;
  WrittenBetween& operator=(const WrittenBetween&) = delete;

  platform::Error Add(std::string_view path) override;
  // Add; a directory whose listing holds all its entries (changed says it
  // did not change) is not listed again: only the names in files are looked at.
  platform::Error AddListed(std::string_view path, std::vector<std::string>* files,
                            const std::function<bool()>& changed) override;
  platform::Error Remove(std::string_view path) override { return watches_.Remove(path); }
  bool ReportsFilesOfNewDirs() const override { return watches_.ReportsFilesOfNewDirs(); }

  // Waits until every directory added so far has been looked in; no Add may
  // come after.
  const std::optional<std::string>& Found() {
    finish();
    return found_;
  }

 private:
  struct Look {
    std::string dir;
    timespec until;
    std::optional<std::vector<std::string>> names;  // all to look at, when known
  };
  void queue(Look next);
  void look();
  void finish();

  WatchControl& watches_;
  const ChangeRules& rules_;
  const timespec since_;
  const std::function<timespec()> now_;
  // The path added last, not looked in again (the 100 empty entries).
  std::optional<std::string> last_;
  // Directories waiting to be looked in, at most kQueued: a looker that
  // falls behind slows the watching rather than holding the whole tree.
  static constexpr size_t kQueued = 1024;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Look> queue_;
  bool closed_ = false;
  std::atomic<bool> hit_{false};  // found_ is set: nothing more to look for
  std::thread looker_;
  std::optional<std::string> found_;  // the looker's, until it has ended
};

}  // namespace frelvo::watch
