// The dotenv parser, one line at a time.
#include "config/dotenv.h"

#include <optional>

namespace frelvo::config {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '.';
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool onlyCommentLeft(std::string_view rest) {
  rest = trimLeft(rest);
  return rest.empty() || rest.front() == '#';
}

// The value of a line after its "=": nothing when it does not parse.
std::optional<std::string> parseValue(std::string_view v) {
  v = trimLeft(v);
  if (!v.empty() && v.front() == '\'') {
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos || !onlyCommentLeft(v.substr(close + 1))) {
      return std::nullopt;
    }
    return std::string(v.substr(1, close - 1));
  }
  if (!v.empty() && v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!onlyCommentLeft(v.substr(i + 1))) {
          return std::nullopt;
        }
        return out;
      }
      if (c == '\\' && i + 1 < v.size()) {
        char next = v[i + 1];
        if (next == 'n' || next == '"' || next == '\\') {
          out.push_back(next == 'n' ? '\n' : next);
          ++i;
          continue;
        }
      }
      out.push_back(c);
    }
    return std::nullopt;  // no closing quote
  }
  // A "#" starts a comment only after a blank, so "a#b" keeps its "#".
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '#' && (i == 0 || isBlank(v[i - 1]))) {
      v = v.substr(0, i);
      break;
    }
  }
  return std::string(trim(v));
}

// One line that is neither blank nor a comment; false when it does not parse.
bool parseLine(std::string_view line, Dotenv& out) {
  if (line.starts_with("export") && line.size() > 6 && isBlank(line[6])) {
    line = trimLeft(line.substr(6));
  }
  size_t end = 0;
  if (line.empty() || !isNameStart(line.front())) {
    return false;
  }
  while (end < line.size() && isNameChar(line[end])) {
    ++end;
  }
  std::string_view name = line.substr(0, end);
  std::string_view rest = trimLeft(line.substr(end));
  if (rest.empty() || rest.front() != '=') {
    return false;
  }
  std::optional<std::string> value = parseValue(rest.substr(1));
  if (!value) {
    return false;
  }
  out.vars.emplace_back(std::string(name), std::move(*value));
  return true;
}

}  // namespace

Dotenv ParseDotenv(std::string_view content) {
  Dotenv out;
  size_t number = 0;
  while (!content.empty()) {
    ++number;
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = trimLeft(line);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (!parseLine(line, out)) {
      out.badLines.push_back(number);
    }
  }
  return out;
}

}  // namespace frelvo::config
