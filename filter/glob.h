// Glob patterns over "/"-separated paths relative to the project directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace frelvo::filter {

// One pattern of includeFile or excludeFile. A pattern without "/" matches
// the base name at any depth; one with "/" matches the whole relative path
// (a leading "/" only says so: "/main.go" is main.go at the top alone).
// Within an element, "*", "?", "[...]" and "\" mean what fnmatch(3) gives
// them, and "*" also matches a leading ".", so "*.swp" matches .main.go.swp.
// An element that is "**" matches any number of elements, none included; at
// the end ("gen/**") at least one, so it matches what lies inside gen.
class Glob {
 public:
  // Checks text and makes the pattern. The error says what is wrong:
  // "empty pattern", "unterminated [", "unknown class [:name:]", "\ at the
  // end", "empty element", "element . or ..", "ends in /: directories are
  // left out with excludeDir".
  static std::pair<Glob, platform::Error> Compile(std::string_view text);

  // Whether rel, a cleaned relative path ("main.go", "cmd/app/main.go"), matches.
  bool Match(std::string_view rel) const;

  const std::string& text() const { return text_; }

 private:
  bool matchFrom(size_t pat, const std::vector<std::string_view>& path, size_t at) const;

  std::string text_;
  bool wholePath_ = false;
  std::vector<std::string> elems_;  // "**" for the element that spans elements
};

}  // namespace frelvo::filter
