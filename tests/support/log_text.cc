// Helpers for comparing logged text: time prefixes masked, occurrences counted.
#include "tests/support/log_text.h"

#include <ctype.h>

#include <string_view>

namespace frelvo::testing {

const char* const kTimeRe = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

namespace {

constexpr std::string_view kTimeShape = "0000/00/00 00:00:00 ";
constexpr std::string_view kErrorMark = "ERROR ";

// True when s begins with a time prefix; '0' in the shape stands for a digit.
bool startsWithTime(std::string_view s) {
  if (s.size() < kTimeShape.size()) {
    return false;
  }
  for (size_t i = 0; i < kTimeShape.size(); ++i) {
    if (kTimeShape[i] == '0' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != kTimeShape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string MaskTimes(const std::string& log) {
  std::string out;
  out.reserve(log.size());
  std::string_view rest = log;
  while (!rest.empty()) {
    if (rest.starts_with(kErrorMark) && startsWithTime(rest.substr(kErrorMark.size()))) {
      out += kErrorMark;
      rest.remove_prefix(kErrorMark.size());
    }
    if (startsWithTime(rest)) {
      out += "TS ";
      rest.remove_prefix(kTimeShape.size());
    }
    size_t end = rest.find('\n');
    end = end == std::string_view::npos ? rest.size() : end + 1;
    out += rest.substr(0, end);
    rest.remove_prefix(end);
  }
  return out;
}

int Count(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) {
    return 0;
  }
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace frelvo::testing
