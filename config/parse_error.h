// Positions in parse errors: line and column of an offset, and the report of a key defined twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace frelvo::config {

// Line and column, both from 1, columns counted in code points as toml++ does.
struct Position {
  size_t line;
  size_t column;
};

// The position of the byte at offset in doc.
Position PositionOf(std::string_view doc, size_t offset);

// toml++ reports a key defined twice at the value after it, or after the
// header's line, and garbles quoted keys in the message. For such an error
// (pos and desc as toml++ gave them) this points pos at the second
// definition's key and names the key in desc as written; other errors are
// left as they are.
void PointAtRedefinedKey(std::string_view doc, Position& pos, std::string& desc);

}  // namespace frelvo::config
