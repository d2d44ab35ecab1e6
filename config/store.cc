// The configuration store over toml++: lookup, parsing with its guards, typed gets, the writer.
#include "config/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "platform/path.h"
#include "platform/quote.h"

namespace frelvo::config {

namespace {

using platform::Error;

// Names tried, in this order, before the bare configuration name.
constexpr std::array<std::string_view, 11> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// Dotted keys and table headers nest tables without bound, and toml++ walks
// its tree recursively, so a few tens of thousands of levels overflow the
// stack. No real configuration comes near this.
constexpr int kMaxDepth = 1000;

void appendUtf8(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Unicode simple lower case, one code point at a time.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      s.remove_prefix(1);
      continue;
    }
    auto [r, width] = platform::DecodeRune(s);
    if (width == 1) {
      out.push_back(s[0]);  // not UTF-8: kept as it is
    } else {
      appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    s.remove_prefix(width);
  }
  return out;
}

// White space as Go's unicode.IsSpace has it: the ASCII and Latin-1 blanks,
// and the separator categories beyond Latin-1.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (r <= 0xFF) {
    return false;
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = platform::DecodeRune(s.substr(i));
    const bool space = isSpace(r);  // a byte that is not UTF-8 decodes as U+FFFD, no space
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) {
    out.emplace_back(s.substr(start));
  }
  return out;
}

bool isBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Line and column, both from 1, columns counted in code points as toml++ does.
struct Position {
  size_t line;
  size_t column;
};

Position positionOf(std::string_view doc, size_t offset) {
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

// Walks the document's structure without building it and reports where
// nesting first goes deeper than kMaxDepth. It follows TOML's lexical rules
// closely enough to tell keys from values and strings from the rest, and
// stops quietly at anything malformed: toml++ then fails at that point
// before it could nest any deeper.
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
    while (!eof() && isBlank(peek())) {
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
    while (!eof() && (isBlank(peek()) || peek() == '\r' || peek() == '\n' || peek() == '#')) {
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
      } else if (isBareKeyChar(peek())) {
        while (isBareKeyChar(peek())) {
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
    while (j > lineStart && isBlank(doc[j - 1])) {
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
    } else if (isBareKeyChar(c)) {
      while (j > lineStart && isBareKeyChar(doc[j - 1])) {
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
  while (i < doc.size() && isBlank(doc[i])) {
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
    } else if (isBareKeyChar(c)) {
      while (i < doc.size() && isBareKeyChar(doc[i])) {
        ++i;
      }
    } else {
      return std::nullopt;
    }
    end = i;
    while (i < doc.size() && isBlank(doc[i])) {
      ++i;
    }
    if (i >= doc.size() || doc[i] != '.') {
      break;
    }
    ++i;
    while (i < doc.size() && isBlank(doc[i])) {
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
  while (i < p && isBlank(doc[i])) {
    ++i;
  }
  if (i < p && doc[i] == '[') {
    return i;
  }
  return std::nullopt;
}

// toml++ reports a key defined twice at the value after it, or after the
// header's line, and garbles quoted keys in the message. Point at the second
// definition's key instead and name it as written.
void fixRedefinition(std::string_view doc, Position& pos, std::string& desc) {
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
  pos = positionOf(doc, key->begin);
  const size_t first = desc.find('\'');
  const size_t last = desc.rfind('\'');
  if (first != std::string::npos && last != first) {
    desc.replace(first + 1, last - first - 1, doc.substr(key->begin, key->end - key->begin));
  }
}

std::string_view stripByteOrderMark(std::string_view s) {
  if (s.size() >= 4 && (s.starts_with(std::string_view("\x00\x00\xFE\xFF", 4)) ||
                        s.starts_with(std::string_view("\xFF\xFE\x00\x00", 4)))) {
    return s.substr(4);
  }
  if (s.size() >= 3 && s.starts_with("\xEF\xBB\xBF")) {
    return s.substr(3);
  }
  if (s.size() >= 2 && (s.starts_with("\xFE\xFF") || s.starts_with("\xFF\xFE"))) {
    return s.substr(2);
  }
  return s;
}

bool sourceBefore(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Keys that differ only in case meet here; the one written later in the file wins.
void place(toml::table& out, std::string key, const toml::source_region& source,
           toml::node&& value) {
  if (auto it = out.find(key); it != out.end()) {
    if (sourceBefore(source.begin, it->first.source().begin)) {
      return;
    }
    out.erase(it);
  }
  out.insert(toml::key(std::move(key), toml::source_region(source)), std::move(value));
}

// Lower-cases the keys of tbl and of the tables below it, but not of tables inside arrays.
toml::table lowerKeys(toml::table&& tbl) {
  toml::table out;
  for (auto&& [k, v] : tbl) {
    if (auto* sub = v.as_table()) {
      place(out, lower(k.str()), k.source(), lowerKeys(std::move(*sub)));
    } else {
      place(out, lower(k.str()), k.source(), std::move(v));
    }
  }
  return out;
}

std::string formatFloat(double f) {
  if (std::isnan(f)) {
    return "NaN";
  }
  if (std::isinf(f)) {
    return f > 0 ? "+Inf" : "-Inf";
  }
  // The shortest digits that read back exactly, then written out without an
  // exponent: 1e23 gives a one and 23 zeros, not the double's exact value.
  std::array<char, 64> buf;
  auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(result.ptr - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string formatDate(const toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string formatClock(const toml::time& t) {
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::string formatTime(const toml::time& t) {
  std::string out = formatClock(t);
  if (t.nanosecond != 0) {
    out += fmt::format(".{:09}", t.nanosecond);
  }
  return out;
}

// The way Go prints a time.Time: "2006-01-02 15:04:05.999999999 -0700 MST",
// the zone named UTC at offset zero and by its offset otherwise.
std::string formatOffsetDateTime(const toml::date& d, const toml::time& t, int minutes) {
  std::string out = formatDate(d) + " " + formatClock(t);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const int magnitude = std::abs(minutes);
  const std::string offset =
      fmt::format("{}{:02}{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  out += " " + offset + " " + (minutes == 0 ? "UTC" : offset);
  return out;
}

std::string toString(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return node.as_string()->get();
    case toml::node_type::integer:
      return fmt::format("{}", node.as_integer()->get());
    case toml::node_type::floating_point:
      return formatFloat(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date:
      return formatDate(node.as_date()->get());
    case toml::node_type::time:
      return formatTime(node.as_time()->get());
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      if (!dt.offset) {
        return formatDate(dt.date) + "T" + formatTime(dt.time);
      }
      return formatOffsetDateTime(dt.date, dt.time, dt.offset->minutes);
    }
    default:
      return "";  // arrays and tables have no string form
  }
}

// A string value in TOML's basic form: the short escapes, \u00XX for the
// other control characters, every byte that is not UTF-8 as U+FFFD. DEL is
// escaped too: TOML forbids it raw, and the file must read back.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto [r, width] = platform::DecodeRune(s);
    if (width == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      switch (r) {
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
          } else {
            out.append(s.substr(0, width));
          }
      }
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
}

void appendKey(std::string& out, std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), isBareKeyChar)) {
    out += key;
  } else {
    appendString(out, key);
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::pair<std::string, Error> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {"", platform::PathError("open", path, errno)};
  }
  std::string content;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      close(fd);
      return {"", platform::PathError("read", path, err)};
    }
    if (n == 0) {
      break;
    }
    content.append(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  return {std::move(content), Error()};
}

struct FileId {
  dev_t dev;
  ino_t ino;
};

// Removes path only while it is still the file that was created as id.
void removeCreated(const std::string& path, const std::optional<FileId>& id) {
  struct stat st;
  if (id && lstat(path.c_str(), &st) == 0 && st.st_dev == id->dev && st.st_ino == id->ino) {
    unlink(path.c_str());
  }
}

}  // namespace

std::pair<toml::table, Error> ParseConfig(std::string_view content) {
  std::string_view doc = stripByteOrderMark(content);
  if (size_t over = DepthScanner(doc).Scan(); over != std::string_view::npos) {
    Position pos = positionOf(doc, over);
    return {toml::table(),
            platform::Errorf("While parsing config: ({}, {}): exceeded maximum nesting depth of {}",
                             pos.line, pos.column, kMaxDepth)};
  }
  try {
    return {lowerKeys(toml::parse(doc)), Error()};
  } catch (const toml::parse_error& e) {
    Position pos{e.source().begin.line, e.source().begin.column};
    std::string desc(e.description());
    fixRedefinition(doc, pos, desc);
    return {toml::table(),
            platform::Errorf("While parsing config: ({}, {}): {}", pos.line, pos.column, desc)};
  }
}

namespace {

// The last document parsed well and its values. Every cycle reads the file
// afresh; when its bytes are the ones parsed last, the parse would give the
// same values, so they are shared instead. Threads read concurrently.
std::pair<std::shared_ptr<const toml::table>, Error> parseCached(std::string content) {
  static std::mutex mu;
  static std::string lastContent;
  static std::shared_ptr<const toml::table> lastValues;
  {
    std::lock_guard lock(mu);
    if (lastValues && content == lastContent) {
      return {lastValues, Error()};
    }
  }
  auto [values, err] = ParseConfig(content);
  if (err) {
    return {nullptr, err};
  }
  auto shared = std::make_shared<const toml::table>(std::move(values));
  std::lock_guard lock(mu);
  lastContent = std::move(content);
  lastValues = shared;
  return {shared, Error()};
}

}  // namespace

void Store::SetConfigName(std::string name) {
  configName_ = std::move(name);
  configFile_.clear();
}

void Store::SetConfigType(std::string type) {
  configType_ = std::move(type);
}

void Store::AddConfigPath(std::string_view dir) {
  auto [abs, err] = platform::Abs(dir);
  if (err) {
    platform::WriteAll(STDOUT_FILENO,
                       "ERROR " + platform::LogTimestamp() + "Couldn't discover absolute path\n");
    platform::WriteAll(STDOUT_FILENO, "ERROR " + platform::LogTimestamp() + err.text() + "\n");
  }
  if (std::find(configPaths_.begin(), configPaths_.end(), abs) == configPaths_.end()) {
    configPaths_.push_back(abs);
  }
}

Error Store::ReadInConfig() {
  if (configFile_.empty()) {
    for (const std::string& dir : configPaths_) {
      for (std::string_view ext : kExtensions) {
        std::string candidate = platform::Join(dir, configName_ + "." + std::string(ext));
        if (exists(candidate)) {
          configFile_ = candidate;
          break;
        }
      }
      // The bare name counts only because the type says how to parse it.
      if (configFile_.empty() && !configType_.empty()) {
        std::string candidate = platform::Join(dir, configName_);
        if (exists(candidate)) {
          configFile_ = candidate;
        }
      }
      if (!configFile_.empty()) {
        break;
      }
    }
    if (configFile_.empty()) {
      std::string list;
      for (const std::string& dir : configPaths_) {
        list += (list.empty() ? "" : " ") + dir;
      }
      return platform::Errorf("Config File {} Not Found in {}", platform::Quote(configName_),
                              platform::Quote("[" + list + "]"));
    }
  }
  auto [content, err] = readFile(configFile_);
  if (err) {
    return err;
  }
  auto [values, parseErr] = parseCached(std::move(content));
  if (parseErr) {
    return parseErr;
  }
  values_ = std::move(values);
  return Error();
}

std::string Store::GetString(std::string_view key) const {
  const toml::node* node = values_ ? values_->get(lower(key)) : nullptr;
  return node == nullptr ? "" : toString(*node);
}

std::vector<std::string> Store::GetStringSlice(std::string_view key) const {
  const toml::node* node = values_ ? values_->get(lower(key)) : nullptr;
  if (node == nullptr || node->is_table()) {
    return {};
  }
  if (const toml::array* arr = node->as_array()) {
    std::vector<std::string> out;
    for (const toml::node& element : *arr) {
      out.push_back(toString(element));
    }
    return out;
  }
  if (const auto* str = node->as_string()) {
    return fields(str->get());
  }
  return {toString(*node)};
}

void Store::Set(std::string_view key, std::string value) {
  set_[lower(key)] = std::move(value);
}

void Store::Set(std::string_view key, std::vector<std::string> value) {
  set_[lower(key)] = std::move(value);
}

Store::WriteResult Store::SafeWriteConfig() const {
  if (configPaths_.empty()) {
    return {false, Error::New("missing configuration for 'configPath'")};
  }
  const std::string target = platform::Join(configPaths_[0], configName_ + "." + configType_);
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    return {true, platform::Errorf("Config File {} Already Exists", platform::Quote(target))};
  }

  std::string text;
  for (const auto& [key, value] : set_) {
    appendKey(text, key);
    text += " = ";
    if (const auto* s = std::get_if<std::string>(&value)) {
      appendString(text, *s);
    } else {
      text.push_back('[');
      bool first = true;
      for (const std::string& element : std::get<std::vector<std::string>>(value)) {
        if (!first) {
          text += ", ";
        }
        appendString(text, element);
        first = false;
      }
      text.push_back(']');
    }
    text.push_back('\n');
  }

  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // EEXIST: the name was taken after the test above, or is a dangling link.
    const int err = errno;
    return {err == EEXIST, platform::PathError("open", target, err)};
  }
  std::optional<FileId> created;
  if (fstat(fd, &st) == 0) {
    created = FileId{st.st_dev, st.st_ino};
  }
  auto fail = [&](Error err) {
    removeCreated(target, created);
    close(fd);
    return WriteResult{false, std::move(err)};
  };
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(platform::PathError("write", target, errno));
    }
    if (n == 0) {
      return fail(platform::Errorf("write {}: short write", target));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) {
    return fail(platform::PathError("sync", target, errno));
  }
  if (close(fd) != 0) {
    const int err = errno;
    removeCreated(target, created);
    return {false, platform::PathError("close", target, err)};
  }
  return {};
}

}  // namespace frelvo::config
