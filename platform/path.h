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

// A path's directory and last element, as views into it: "a/b" is "a" and
// "b", "a" is "." and "a", "/a" is "/" and "a". The last element is what
// follows the last "/" of any path; the directory is meaningful for a cleaned one.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path);

// Whether the cleaned path lies strictly below the cleaned directory dir.
// Below "." is every relative path that does not climb out with ".."; below
// "/" every absolute path but "/" itself.
bool IsBelow(std::string_view path, std::string_view dir);

// The working directory: $PWD when it is absolute and names the current
// directory (same device and inode), else the kernel's answer. Not cleaned.
// Within a Step, the step's first answer.
std::pair<std::string, Error> Getwd();

// path joined to the working directory unless it is absolute, cleaned.
std::pair<std::string, Error> Abs(std::string_view path);

}  // namespace frelvo::platform
