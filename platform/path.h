// Lexical path handling and the working directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace frelvo::platform {

// Lexical normalisation that never looks at the file system: runs of "/"
// become one, "." elements go, ".." removes the element before it (and is
// dropped right after the root), no trailing "/" but for the root itself,
// and an empty result is ".".
std::string Clean(std::string_view path);

// dir and name with "/" between them, cleaned. An empty dir gives Clean(name)
// and an empty name Clean(dir); both empty give "".
std::string Join(std::string_view dir, std::string_view name);

// The working directory: $PWD when it is absolute and names the current
// directory (same device and inode), else the kernel's answer. Not cleaned.
std::pair<std::string, Error> Getwd();

// path joined to the working directory unless it is absolute, cleaned.
std::pair<std::string, Error> Abs(std::string_view path);

}  // namespace frelvo::platform
