// Files written where no watch saw them: while the first cycle ran, and in a
// directory made just before its watch was in place.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "watch/change_rules.h"
#include "watch/source/event.h"

namespace frelvo::watch {

// The first regular file directly in dir that rules count and keep accepts,
// named as a watch of dir names its entries (dir cleaned, "/", the entry's
// name); nullopt when there is none or dir cannot be listed. Links are not
// followed.
std::optional<std::string> FirstCountedFile(std::string_view dir, const ChangeRules& rules,
                                            const std::function<bool(const struct stat&)>& keep);

// Adds watches through watches, and looks once in each directory it adds for
// a file that rules count and that was last modified from since on but
// before until: a write that landed before the directory's watch was in
// place. Found() gives the first such file.
class WrittenBetween final : public WatchControl {
 public:
  WrittenBetween(WatchControl& watches, const ChangeRules& rules, timespec since, timespec until)
      : watches_(watches), rules_(rules), since_(since), until_(until) {}

  platform::Error Add(std::string_view path) override;
  platform::Error Remove(std::string_view path) override { return watches_.Remove(path); }
  bool ReportsFilesOfNewDirs() const override { return watches_.ReportsFilesOfNewDirs(); }

  const std::optional<std::string>& Found() const { return found_; }

 private:
  WatchControl& watches_;
  const ChangeRules& rules_;
  const timespec since_, until_;
  // The path added last, not looked in again (the 100 empty entries).
  std::optional<std::string> last_;
  std::optional<std::string> found_;
};

}  // namespace frelvo::watch
