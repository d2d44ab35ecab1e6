// The change rules: the file filter over names relative to the project, the
// configuration file exempt from it.
#include "watch/change_rules.h"

#include <algorithm>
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

std::pair<std::string, bool> ChangeRules::resolve(std::string_view name) const {
  std::string path =
      !name.empty() && name[0] == '/' ? platform::Clean(name) : platform::Join(wd_, name);
  const auto [dir, base] = platform::SplitPath(path);
  const bool config = dir == platform::Clean(wd_) && config::IsConfigFileName(base);
  return {std::move(path), config};
}

bool ChangeRules::Counts(std::string_view name) const {
  if (keys_.files.Empty() && !ignored_) {
    return true;
  }
  // An edit of the build command or of these very patterns must not be
  // filtered out by them.
  auto [path, config] = resolve(name);
  if (config) {
    return true;
  }
  if (!keys_.files.Empty() && !keys_.files.Counts(filter::RelativeName(path, wd_, projectDir_))) {
    return false;
  }
  return !ignored_ || !ignored_({path})().front();
}

bool ChangeRules::Ignored(std::string_view name) const {
  if (!ignored_) {
    return false;
  }
  auto [path, config] = resolve(name);
  return !config && ignored_({path})().front();
}

tree::Prune ChangeRules::PruneIgnored() const {
  return ignored_;
}

Work ChangeRules::WorkFor(std::string_view name) const {
  const bool reloads = reloads_ && !keys_.reloadFiles.empty();
  if (!reloads && keys_.restartFiles.empty()) {
    return Work::kBuild;
  }
  // The configuration file may change the build command: never less than a build.
  auto [path, config] = resolve(name);
  if (config) {
    return Work::kBuild;
  }
  const std::string rel = filter::RelativeName(path, wd_, projectDir_);
  auto any = [&rel](const std::vector<filter::Glob>& globs) {
    return std::any_of(globs.begin(), globs.end(), [&rel](const auto& g) { return g.Match(rel); });
  };
  if (reloads && any(keys_.reloadFiles)) {
    return rel.ends_with(".css") ? Work::kStyles : Work::kReload;
  }
  if (any(keys_.restartFiles)) {
    return Work::kRestart;
  }
  return Work::kBuild;
}

}  // namespace frelvo::watch
