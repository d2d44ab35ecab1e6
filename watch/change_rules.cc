// The change rules: the file filter over names relative to the project, the
// configuration file exempt from it.
#include "watch/change_rules.h"

#include <utility>

#include "filter/filter.h"
#include "platform/path.h"

namespace frelvo::watch {

void ChangeRules::SetProject(std::string wd, std::string projectDir,
                             std::vector<std::string> excludeDirs) {
  wd_ = std::move(wd);
  projectDir_ = std::move(projectDir);
  excludeDirs_ = std::move(excludeDirs);
}

void ChangeRules::Refresh(config::Settings& settings) {
  if (std::optional<config::ChangeKeys> keys = settings.GetChangeKeys()) {
    keys_ = std::move(*keys);
  }
}

bool ChangeRules::Counts(std::string_view name) const {
  if (keys_.files.Empty()) {
    return true;
  }
  // An edit of the build command or of these very patterns must not be
  // filtered out by them.
  const std::string path =
      !name.empty() && name[0] == '/' ? platform::Clean(name) : platform::Join(wd_, name);
  const auto [dir, base] = platform::SplitPath(path);
  if (dir == platform::Clean(wd_) && config::IsConfigFileName(base)) {
    return true;
  }
  return keys_.files.Counts(filter::RelativeName(path, wd_, projectDir_));
}

}  // namespace frelvo::watch
