// Which changes the event loop acts on, whatever source reports them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "tree/tree.h"

namespace frelvo::watch {

// The least work that shows a counted change, weakest first: a swap of the
// stylesheets in the proxy's pages, a reload of them, a restart of the
// program, or a build and a restart. A cycle does the strongest work any of
// its changes needs.
enum class Work { kStyles, kReload, kRestart, kBuild };

// The includeFile and excludeFile patterns, atomicSaves, and the excluded
// directory names for the walk below a created directory, as the loop
// applies them. A default ChangeRules is the tool without those keys: every
// write counts, a file moved in does not, and the walk leaves nothing out.
//
// Refresh runs on the thread that runs the cycles and the loop's tests on
// the loop's thread; the tool runs its cycles there, or before the loop starts.
class ChangeRules {
 public:
  // Where names are resolved (wd, an absolute directory, and projectDir as
  // configured) and the names the walk of a created directory leaves out.
  void SetProject(std::string wd, std::string projectDir, std::vector<std::string> excludeDirs);

  // The keys as settings reads them now; when the file cannot be read, the
  // last ones stay.
  void Refresh(config::Settings& settings);

  // Whether a write to name, a change's name as its source reports it,
  // counts: the patterns let it through and git does not ignore it. A
  // write to the configuration file always does.
  bool Counts(std::string_view name) const;

  // The work a counted write to name needs: reloadFile is matched first
  // (a .css file's styles, anything else a reload), then restartFile;
  // anything else is a build. A write to the configuration
  // file is always a build. Without a proxy (SetReloads(false)) nothing is
  // only reloaded.
  Work WorkFor(std::string_view name) const;
  void SetReloads(bool proxy) { reloads_ = proxy; }

  // Whether a file moved into a watched directory counts as its write.
  bool AtomicSaves() const { return keys_.atomicSaves; }

  // Whether a counted file that is removed or renamed away counts as its write.
  bool Removals() const { return keys_.removals; }

  const std::vector<std::string>& ExcludeDirs() const { return excludeDirs_; }

  // With gitignore: asks of each path (absolute, or relative to the working
  // directory) whether git ignores it, and returns what waits for the answer.
  // Set before the loop starts.
  using IgnoredPaths = tree::Prune;
  void SetIgnored(IgnoredPaths ignored) { ignored_ = std::move(ignored); }
  // Whether name, a change's name, is ignored: never the configuration
  // file, nothing without SetIgnored.
  bool Ignored(std::string_view name) const;
  // The walk's prune that leaves ignored directories out; none without SetIgnored.
  tree::Prune PruneIgnored() const;

 private:
  std::string wd_, projectDir_;
  std::vector<std::string> excludeDirs_;
  config::ChangeKeys keys_;
  bool reloads_ = false;
  IgnoredPaths ignored_;

  // name as absolute path; whether it is the configuration file.
  std::pair<std::string, bool> resolve(std::string_view name) const;
};

}  // namespace frelvo::watch
