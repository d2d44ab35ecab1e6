// Text wrapped in ANSI SGR sequences, always written (no terminal detection).
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log.h"
#include "termstyle/bg_color.h"
#include "termstyle/color.h"
#include "termstyle/style.h"

namespace frelvo::termstyle {

// Moves the cursor home and clears the screen; the scrollback stays, so
// earlier output can still be scrolled back to.
inline constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

// At most one style, one foreground and one background colour; setting one
// again replaces it. Each use makes a fresh CSS, chains setters and prints once.
class CSS {
 public:
  CSS& StyleBold() { return setStyle(Style::Bold); }
  CSS& StyleItalic() { return setStyle(Style::Italic); }
  CSS& StyleUnderline() { return setStyle(Style::Underline); }
  CSS& ColorGreen() { return setColor(Color::FgGreen); }
  CSS& ColorRed() { return setColor(Color::FgRed); }
  CSS& ColorYellow() { return setColor(Color::FgYellow); }
  CSS& BgRed() { return setBgColor(BgColor::BgRed); }
  CSS& BgGreen() { return setBgColor(BgColor::BgGreen); }
  CSS& BgMagenta() { return setBgColor(BgColor::BgMagenta); }
  CSS& BgCyan() { return setBgColor(BgColor::BgCyan); }

  // ESC "[" + the present codes in the order style;colour;background + "m",
  // and the reset ESC "[0m".
  std::pair<std::string, std::string> toString() const;

  // Styled operands (plain-print spacing) and a line break, in one write to standard output.
  template <typename... Args>
  void Println(const Args&... args) const {
    write(styled(platform::Sprint(args...)) + "\n");
  }

  // format filled with one argument, the whole styled text; the rest of the
  // format stays unstyled. One write to standard output, no line break added.
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) const {
    write(Sprintf(format, args...));
  }

  template <typename... Args>
  std::string Sprintf(std::string_view format, const Args&... args) const {
    return fmt::format(fmt::runtime(format), styled(platform::Sprint(args...)));
  }

 private:
  friend CSS New();
  CSS() = default;

  CSS& setStyle(Style s) {
    textStyle_ = ptrString(s);
    return *this;
  }
  CSS& setColor(Color c) {
    textColor_ = ptrString(c);
    return *this;
  }
  CSS& setBgColor(BgColor c) {
    bgColor_ = ptrString(c);
    return *this;
  }

  std::string styled(std::string_view text) const;
  static void write(std::string_view text);

  std::optional<std::string> textStyle_;
  std::optional<std::string> textColor_;
  std::optional<std::string> bgColor_;
};

// A CSS with no style and no colours.
CSS New();

}  // namespace frelvo::termstyle
