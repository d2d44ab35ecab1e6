// The directories below a project directory, for watching.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace frelvo::tree {

// Calls visit with every directory below dir, depth first and in byte order
// of names, except those whose name is in excludeDir (and all below them),
// until visit returns false. A directory is visited before it is listed, so
// the caller can act on each while the walk goes on. Symbolic links are never
// followed. Only a failure to list dir itself is an error, and then nothing
// is visited: "read dir failed: open DIR: TEXT"; a subdirectory that cannot
// be listed is visited, with nothing below it.
platform::Error TreeDirs(const std::string& dir, const std::vector<std::string>& excludeDir,
                         const std::function<bool(const std::string&)>& visit);

// Takes out of paths (the subdirectories of one listed directory, as the
// walk would visit them) those to leave out with all below them.
using Prune = std::function<void(std::vector<std::string>& paths)>;

// TreeDirs with prune, when set, asked once per listed directory, after excludeDir.
platform::Error TreeDirs(const std::string& dir, const std::vector<std::string>& excludeDir,
                         const std::function<bool(const std::string&)>& visit, const Prune& prune);

// True when dir exists and is a directory, symbolic links followed.
bool IsExistDir(const std::string& dir);

}  // namespace frelvo::tree
