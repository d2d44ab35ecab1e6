// Foreground colour codes of the SGR sequence.
#pragma once

#include <optional>
#include <string>

namespace frelvo::termstyle {

enum class Color : int {
  FgBlack = 30,
  FgRed = 31,
  FgGreen = 32,
  FgYellow = 33,
  FgBlue = 34,
  FgMagenta = 35,
  FgCyan = 36,
  FgWhite = 37,
  FgGray = 90,
  FgBrightRed = 91,
  FgBrightGreen = 92,
  FgBrightYellow = 93,
  FgBrightBlue = 94,
  FgBrightMagenta = 95,
  FgBrightCyan = 96,
  FgBrightWhite = 97,
};

inline std::optional<std::string> ptrString(Color c) {
  return std::to_string(static_cast<int>(c));
}

}  // namespace frelvo::termstyle
