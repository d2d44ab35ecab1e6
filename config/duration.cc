// Duration strings parsed into nanoseconds, with Go's rules for form, units and range.
#include "config/duration.h"

#include <cstdint>

#include "platform/quote.h"

namespace frelvo::config {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1}
                                   << 63;  // of a negative duration; one less when positive

uint64_t unitNs(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      return u.ns;
    }
  }
  return 0;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::pair<std::chrono::nanoseconds, platform::Error> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return std::pair{std::chrono::nanoseconds{},
                     platform::Errorf("invalid duration {}", platform::Quote(orig))};
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return {};
  }
  if (s.empty()) {
    return invalid();
  }
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) {
      return invalid();
    }
    // The whole part; more digits than fit is no duration at all.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > (kMaxMagnitude - 1) / 10) {
        return invalid();
      }
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) {
        return invalid();
      }
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what fits still count as digits, not as value.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow || frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) {
      return invalid();  // a lone "."
    }
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) {
      return {std::chrono::nanoseconds{},
              platform::Errorf("missing unit in duration {}", platform::Quote(orig))};
    }
    const std::string_view unitName = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitNs(unitName);
    if (unit == 0) {
      return {std::chrono::nanoseconds{},
              platform::Errorf("unknown unit {} in duration {}", platform::Quote(unitName),
                               platform::Quote(orig))};
    }
    if (whole > kMaxMagnitude / unit) {
      return invalid();
    }
    uint64_t v = whole * unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) {
        return invalid();
      }
    }
    total += v;
    if (total > kMaxMagnitude) {
      return invalid();
    }
  }
  if (neg) {
    // -2^63 is the one value whose magnitude has no positive counterpart.
    return {std::chrono::nanoseconds{static_cast<int64_t>(-static_cast<int64_t>(total - 1) - 1)},
            platform::Error()};
  }
  if (total > kMaxMagnitude - 1) {
    return invalid();
  }
  return {std::chrono::nanoseconds{static_cast<int64_t>(total)}, platform::Error()};
}

}  // namespace frelvo::config
