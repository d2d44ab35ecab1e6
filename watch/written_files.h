// Files written where no watch saw them: from the first cycle on until their
// directory was watched, and in a directory made just before its watch was in
// place.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "watch/change_rules.h"
#include "watch/source/event.h"

namespace frelvo::watch {

// The first regular file directly in dir that rules count and keep accepts,
// named as a watch of dir names its entries (dir cleaned, "/", the entry's
// name); nullopt when there is none or dir cannot be listed. Links are not
// followed.
std::optional<std::string> FirstCountedFile(std::string_view dir, const ChangeRules& rules,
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
class WrittenBetween final : public WatchControl {
 public:
  WrittenBetween(WatchControl& watches, const ChangeRules& rules, timespec since,
                 std::function<timespec()> now = RealtimeNow)
      : watches_(watches), rules_(rules), since_(since), now_(std::move(now)) {}

  platform::Error Add(std::string_view path) override;
  platform::Error Remove(std::string_view path) override { return watches_.Remove(path); }
  bool ReportsFilesOfNewDirs() const override { return watches_.ReportsFilesOfNewDirs(); }

  const std::optional<std::string>& Found() const { return found_; }

 private:
  WatchControl& watches_;
  const ChangeRules& rules_;
  const timespec since_;
  const std::function<timespec()> now_;
  // The path added last, not looked in again (the 100 empty entries).
  std::optional<std::string> last_;
  std::optional<std::string> found_;
};

}  // namespace frelvo::watch
