// Text style codes of the SGR sequence.
#pragma once

#include <optional>
#include <string>

namespace frelvo::termstyle {

enum class Style : int {
  Normal = 0,
  Bold = 1,
  Grey = 2,
  Italic = 3,
  Underline = 4,
  SlowBlink = 5,
  RapidBlink = 6,
  Reverse = 7,
  Hide = 8,
  Strikethrough = 9,
};

inline std::optional<std::string> ptrString(Style s) {
  return std::to_string(static_cast<int>(s));
}

}  // namespace frelvo::termstyle
