// Background colour codes of the SGR sequence.
#pragma once

#include <optional>
#include <string>

namespace frelvo::termstyle {

enum class BgColor : int {
  BgBlack = 40,
  BgRed = 41,
  BgGreen = 42,
  BgYellow = 43,
  BgBlue = 44,
  BgMagenta = 45,
  BgCyan = 46,
  BgWhite = 47,
  BgGray = 100,
  BgBrightRed = 101,
  BgBrightGreen = 102,
  BgBrightYellow = 103,
  BgBrightBlue = 104,
  BgBrightMagenta = 105,
  BgBrightCyan = 106,
  BgBrightWhite = 107,
};

inline std::optional<std::string> ptrString(BgColor c) {
  return std::to_string(static_cast<int>(c));
}

}  // namespace frelvo::termstyle
