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

// Asked once per listed directory with its subdirectories (after excludeDir,
// as the walk would visit them): starts the question and returns what waits
// for its answer, for each path whether to leave it out with all below it.
using Prune =
    std::function<std::function<std::vector<bool>()>(const std::vector<std::string>& paths)>;

// TreeDirs with prune, when set. With listAhead, the walk lists those
// subdirectories, and asks about theirs, while the answer is on its way, so
// a slow answerer works while the walk does; each is then listed before it
// is visited.
platform::Error TreeDirs(const std::string& dir, const std::vector<std::string>& excludeDir,
                         const std::function<bool(const std::string&)>& visit, const Prune& prune,
                         bool listAhead = false);

// Asked as TreeDirs asks visit, with the names of the directory's entries
// that are not directories (links not followed), as its listing gave them,
// when the walk could list it; null when it could not.
using VisitListed = std::function<bool(const std::string& dir, std::vector<std::string>* files)>;

// TreeDirs, with each directory listed before it is visited and its files
// handed to visit, which may take them.
platform::Error TreeDirsListed(const std::string& dir, const std::vector<std::string>& excludeDir,
                               const VisitListed& visit, const Prune& prune,
                               bool listAhead = false);

// The paths of dir's subdirectories as TreeDirs names them, those whose name
// is in excludeDir left out, in byte order of names; none when dir cannot be
// listed.
std::vector<std::string> Subdirs(const std::string& dir,
                                 const std::vector<std::string>& excludeDir);

// True when dir exists and is a directory, symbolic links followed.
bool IsExistDir(const std::string& dir);

}  // namespace frelvo::tree
