// Parsing and printing Go-style durations.
#include "config/duration.h"

#include <fmt/format.h>

#include <cstdint>

namespace frelvo::config {

namespace {

struct Unit {
  std::string_view name;
  int64_t nanos;
};

// Longer names first where one is a prefix of another ("ms" before "m").
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", int64_t{1000} * 1000 * 1000},
    {"m", int64_t{60} * 1000 * 1000 * 1000},
    {"h", int64_t{3600} * 1000 * 1000 * 1000},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Summed in 128 bits, so that an overflow is seen before it wraps.
  __int128 total = 0;
  constexpr __int128 kMax = INT64_MAX;
  while (!text.empty()) {
    __int128 whole = 0;
    size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      whole = whole * 10 + (text[i] - '0');
      if (whole > kMax) {
        return std::nullopt;
      }
    }
    const size_t wholeDigits = i;
    __int128 frac = 0;
    __int128 scale = 1;
    size_t fracDigits = 0;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && isDigit(text[i]); ++i, ++fracDigits) {
        if (scale < kMax) {  // digits beyond nanoseconds' precision change nothing
          frac = frac * 10 + (text[i] - '0');
          scale *= 10;
        }
      }
    }
    if (wholeDigits == 0 && fracDigits == 0) {
      return std::nullopt;
    }
    text.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) {
      return std::nullopt;  // a number without its unit
    }
    text.remove_prefix(unit->name.size());
    total += whole * unit->nanos + frac * unit->nanos / scale;
    if (total > kMax) {
      return std::nullopt;
    }
  }
  const auto nanos = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -nanos : nanos);
}

std::string DurationText(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms == 0) {
    return "0s";
  }
  if (ms < 1000) {
    return fmt::format("{}{}ms", sign, ms);
  }
  std::string seconds = fmt::format("{}", ms / 1000 % 60);
  if (int64_t rest = ms % 1000; rest != 0) {
    std::string frac = fmt::format("{:03}", rest);
    frac.erase(frac.find_last_not_of('0') + 1);
    seconds += "." + frac;
  }
  const int64_t minutes = ms / 60000;
  if (minutes == 0) {
    return sign + seconds + "s";
  }
  if (minutes < 60) {
    return fmt::format("{}{}m{}s", sign, minutes, seconds);
  }
  return fmt::format("{}{}h{}m{}s", sign, minutes / 60, minutes % 60, seconds);
}

}  // namespace frelvo::config
