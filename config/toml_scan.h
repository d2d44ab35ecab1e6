// The depth guard run before toml++: where a document first nests too deep.
#pragma once

#include <cstddef>
#include <string_view>

namespace frelvo::config {

// Dotted keys and table headers nest tables without bound, and toml++ walks
// its tree recursively, so a few tens of thousands of levels overflow the
// stack. No real configuration comes near this.
inline constexpr int kMaxDepth = 1000;

// The byte offset of the first key segment, array or inline table that nests
// deeper than kMaxDepth, or npos. The scan follows TOML's lexical rules closely
// enough to tell keys from values and strings from the rest, and stops quietly
// at anything malformed: toml++ then fails at that point before it could nest
// any deeper.
size_t FindTooDeep(std::string_view doc);

}  // namespace frelvo::config
