// The depth scanner: walks a document's structure without building it.
#include "config/toml_scan.h"

#include <string>

#include "config/toml_syntax.h"

namespace frelvo::config {

namespace {

class DepthScanner {
 public:
  explicit DepthScanner(std::string_view doc) : s_(doc) {}

  // The byte offset of the first token too deep, or npos.
  size_t Scan() {
    int header = 0;
    for (;;) {
      skipSpaceAndComments();
      if (eof()) {
        break;
      }
      if (peek() == '[') {
        ++i_;
        if (peek() == '[') {
          ++i_;
        }
        skipBlanks();
        if (!key(0, header)) {
          break;
        }
        while (!eof() && peek() != '\n') {
          ++i_;
        }
        continue;
      }
      int segments = 0;
      if (!key(header, segments) || !equals() || !value(header + segments)) {
        break;
      }
      skipBlanks();
      skipComment();
      if (!eof() && peek() != '\n' && peek() != '\r') {
        break;
      }
    }
    return over_;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool startsWith(std::string_view what) const { return s_.substr(i_).starts_with(what); }

  void skipBlanks() {
    while (!eof() && IsBlank(peek())) {
      ++i_;
    }
  }
  void skipComment() {
    if (peek() == '#') {
      while (!eof() && peek() != '\n') {
        ++i_;
      }
    }
  }
  // Blanks, line breaks and comments, as between statements and array elements.
  void skipSpaceAndComments() {
    while (!eof() && (IsBlank(peek()) || peek() == '\r' || peek() == '\n' || peek() == '#')) {
      if (peek() == '#') {
        skipComment();
      } else {
        ++i_;
      }
    }
  }

  bool deeper(int depth, size_t at) {
    if (depth > kMaxDepth) {
      over_ = at;
      return true;
    }
    return false;
  }

  bool equals() {
    skipBlanks();
    if (peek() != '=') {
      return false;
    }
    ++i_;
    skipBlanks();
    return true;
  }

  // One-line strings: false when the line or the input ends first.
  bool basicString() {
    for (++i_; !eof() && peek() != '\n'; ++i_) {
      if (peek() == '\\') {
        ++i_;
      } else if (peek() == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }
  bool literalString() {
    for (++i_; !eof() && peek() != '\n'; ++i_) {
      if (peek() == '\'') {
        ++i_;
        return true;
      }
    }
    return false;
  }
  // Multi-line strings; up to two more quotes may end the content.
  bool multilineString(char quote) {
    const std::string delimiter(3, quote);
    for (i_ += 3; !eof(); ++i_) {
      if (quote == '"' && peek() == '\\') {
        ++i_;
      } else if (startsWith(delimiter)) {
        i_ += 3;
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) {
          ++i_;
        }
        return true;
      }
    }
    return false;
  }

  // A possibly dotted key whose first segment nests at base + 1.
  bool key(int base, int& segments) {
    segments = 0;
    for (;;) {
      const size_t start = i_;
      if (peek() == '"') {
        if (!basicString()) {
          return false;
        }
      } else if (peek() == '\'') {
        if (!literalString()) {
          return false;
        }
      } else if (IsBareKeyChar(peek())) {
        while (IsBareKeyChar(peek())) {
          ++i_;
        }
      } else {
        return false;
      }
      ++segments;
      if (deeper(base + segments, start)) {
        return false;
      }
      skipBlanks();
      if (peek() != '.') {
        return true;
      }
      ++i_;
      skipBlanks();
    }
  }

  // A value held at the given depth; arrays and inline tables nest one deeper.
  bool value(int depth) {
    const size_t start = i_;
    switch (peek()) {
      case '"':
        return startsWith("\"\"\"") ? multilineString('"') : basicString();
      case '\'':
        return startsWith("'''") ? multilineString('\'') : literalString();
      case '[':
        ++i_;
        if (deeper(depth + 1, start)) {
          return false;
        }
        for (;;) {
          // Arrays may hold line breaks and comments between their elements.
          skipSpaceAndComments();
          if (eof()) {
            return false;
          }
          if (peek() == ']') {
            ++i_;
            return true;
          }
          if (peek() == ',') {
            ++i_;
          } else if (!value(depth + 1)) {
            return false;
          }
        }
      case '{':
        ++i_;
        if (deeper(depth + 1, start)) {
          return false;
        }
        for (;;) {
          skipBlanks();
          if (eof()) {
            return false;
          }
          if (peek() == '}') {
            ++i_;
            return true;
          }
          if (peek() == ',') {
            ++i_;
            continue;
          }
          int segments = 0;
          if (!key(depth + 1, segments) || !equals() || !value(depth + 1 + segments)) {
            return false;
          }
        }
      default:
        break;
    }
    scalar();
    if (i_ == start) {
      return false;
    }
    // A date, a blank and a time make one date-time.
    if (i_ - start == 10 && s_[start + 4] == '-' && peek() == ' ' && peek(1) >= '0' &&
        peek(1) <= '9') {
      ++i_;
      scalar();
    }
    return true;
  }

  void scalar() {
    static constexpr std::string_view kEnd = " \t\r\n,]}#[{\"'";
    while (!eof() && kEnd.find(peek()) == std::string_view::npos) {
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t over_ = std::string_view::npos;
};

}  // namespace

size_t FindTooDeep(std::string_view doc) {
  return DepthScanner(doc).Scan();
}

}  // namespace frelvo::config
