// The directories below a project directory, for watching.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace frelvo::tree {

// Appends to dirList, depth first and in byte order of names, every directory
// below dir except those whose name is in excludeDir (and all below them).
// Symbolic links are never followed. Only a failure to list dir itself is an
// error: "read dir failed: open DIR: TEXT"; a subdirectory that cannot be
// listed stays in the list with nothing below it.
platform::Error TreeDirs(const std::string& dir, std::vector<std::string>& dirList,
                         const std::vector<std::string>& excludeDir);

// True when dir exists and is a directory, symbolic links followed.
bool IsExistDir(const std::string& dir);

}  // namespace frelvo::tree
