// Parse-error positions: offsets to lines and columns, and where a redefined key was written.
#include "config/parse_error.h"

#include <toml++/toml.h>

#include <optional>

#include "config/toml_syntax.h"

namespace frelvo::config {

namespace {

size_t offsetOf(std::string_view doc, Position pos) {
  size_t i = 0;
  for (size_t line = 1; line < pos.line && i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      ++line;
    }
  }
  for (size_t column = 1; i < doc.size() && doc[i] != '\n'; ++i) {
    if ((static_cast<unsigned char>(doc[i]) & 0xC0) != 0x80) {
      if (column == pos.column) {
        break;
      }
      ++column;
    }
  }
  return i;
}

struct Span {
  size_t begin;
  size_t end;
};

// The key of a key-value pair whose value starts at offset, found by walking
// back over " = " and the key's segments on the same line.
std::optional<Span> keyBefore(std::string_view doc, size_t offset) {
  const size_t lineStart = offset == 0 ? 0 : doc.rfind('\n', offset - 1) + 1;  // npos + 1 == 0
  size_t j = offset;
  auto blanksBack = [&] {
    while (j > lineStart && IsBlank(doc[j - 1])) {
      --j;
    }
  };
  blanksBack();
  if (j == lineStart || doc[j - 1] != '=') {
    return std::nullopt;
  }
  --j;
  blanksBack();
  const size_t end = j;
  for (;;) {
    if (j == lineStart) {
      return std::nullopt;
    }
    const char c = doc[j - 1];
    if (c == '"') {
      // The opening quote is the first one back not escaped by an odd run of
      // backslashes; every quote inside a valid key is.
      size_t k = j - 1;
      for (;;) {
        if (k == lineStart) {
          return std::nullopt;
        }
        --k;
        if (doc[k] == '"') {
          size_t b = k;
          while (b > lineStart && doc[b - 1] == '\\') {
            --b;
          }
          if ((k - b) % 2 == 0) {
            break;
          }
        }
      }
      j = k;
    } else if (c == '\'') {
      if (j - 1 == lineStart) {
        return std::nullopt;
      }
      size_t k = doc.rfind('\'', j - 2);
      if (k == std::string_view::npos || k < lineStart) {
        return std::nullopt;
      }
      j = k;
    } else if (IsBareKeyChar(c)) {
      while (j > lineStart && IsBareKeyChar(doc[j - 1])) {
        --j;
      }
    } else {
      return std::nullopt;
    }
    const size_t begin = j;
    blanksBack();
    if (j > lineStart && doc[j - 1] == '.') {
      --j;
      blanksBack();
      continue;
    }
    return Span{begin, end};
  }
}

// The key of the table header whose "[" is at offset.
std::optional<Span> headerKey(std::string_view doc, size_t offset) {
  size_t i = offset + 1;
  if (i < doc.size() && doc[i] == '[') {
    ++i;
  }
  while (i < doc.size() && IsBlank(doc[i])) {
    ++i;
  }
  const size_t begin = i;
  size_t end = i;
  while (i < doc.size()) {
    const char c = doc[i];
    if (c == '"' || c == '\'') {
      for (++i; i < doc.size() && doc[i] != c && doc[i] != '\n'; ++i) {
        if (c == '"' && doc[i] == '\\') {
          ++i;
        }
      }
      if (i >= doc.size() || doc[i] != c) {
        return std::nullopt;
      }
      ++i;
    } else if (IsBareKeyChar(c)) {
      while (i < doc.size() && IsBareKeyChar(doc[i])) {
        ++i;
      }
    } else {
      return std::nullopt;
    }
    end = i;
    while (i < doc.size() && IsBlank(doc[i])) {
      ++i;
    }
    if (i >= doc.size() || doc[i] != '.') {
      break;
    }
    ++i;
    while (i < doc.size() && IsBlank(doc[i])) {
      ++i;
    }
  }
  if (end == begin) {
    return std::nullopt;
  }
  return Span{begin, end};
}

bool parses(std::string_view doc) {
  try {
    (void)toml::parse(doc);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

// The header that the error at offset belongs to. toml++ reports a clash of
// the header's last segment at its "[", but a clash of an earlier segment
// only after it has consumed the header's line break, which may be the "[" of
// the next header: the part before offset then fails on its own.
std::optional<size_t> failedHeader(std::string_view doc, size_t offset) {
  if (offset < doc.size() && doc[offset] == '[' && parses(doc.substr(0, offset))) {
    return offset;
  }
  size_t p = offset;
  if (p > 0 && doc[p - 1] == '\n') {
    --p;
    if (p > 0 && doc[p - 1] == '\r') {
      --p;
    }
  }
  if (p == 0) {
    return std::nullopt;
  }
  size_t i = doc.rfind('\n', p - 1) + 1;  // npos + 1 == 0
  while (i < p && IsBlank(doc[i])) {
    ++i;
  }
  if (i < p && doc[i] == '[') {
    return i;
  }
  return std::nullopt;
}

}  // namespace

Position PositionOf(std::string_view doc, size_t offset) {
  size_t lineStart = 0;
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (doc[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  size_t column = 1;
  for (size_t i = lineStart; i < offset; ++i) {
    if ((static_cast<unsigned char>(doc[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

void PointAtRedefinedKey(std::string_view doc, Position& pos, std::string& desc) {
  static constexpr std::string_view kPair =
      "Error while parsing key-value pair: cannot redefine existing ";
  static constexpr std::string_view kHeader = "Error while parsing table header: ";
  std::optional<Span> key;
  const size_t offset = offsetOf(doc, pos);
  if (desc.starts_with(kPair) && desc.ends_with("'")) {
    key = keyBefore(doc, offset);
  } else if (desc.starts_with(kHeader) &&
             (desc.substr(kHeader.size()).starts_with("cannot redefine existing ") ||
              desc.substr(kHeader.size()).starts_with("cannot insert '"))) {
    if (auto header = failedHeader(doc, offset)) {
      key = headerKey(doc, *header);
    }
  }
  if (!key) {
    return;
  }
  pos = PositionOf(doc, key->begin);
  const size_t first = desc.find('\'');
  const size_t last = desc.rfind('\'');
  if (first != std::string::npos && last != first) {
    desc.replace(first + 1, last - first - 1, doc.substr(key->begin, key->end - key->begin));
  }
}

}  // namespace frelvo::config
