// SGR start and end sequences and their single-write output.
#include <unistd.h>

#include "termstyle/termstyle.h"

namespace frelvo::termstyle {

CSS New() {
  return CSS();
}

std::pair<std::string, std::string> CSS::toString() const {
  std::string start = "\x1b[";
  bool first = true;
  for (const auto* field : {&textStyle_, &textColor_, &bgColor_}) {
    if (field->has_value()) {
      if (!first) {
        start.push_back(';');
      }
      start += **field;
      first = false;
    }
  }
  start.push_back('m');
  return {start, "\x1b[0m"};
}

std::string CSS::styled(std::string_view text) const {
  auto [start, end] = toString();
  std::string out = start;
  out += text;
  out += end;
  return out;
}

void CSS::write(std::string_view text) {
  platform::WriteAll(STDOUT_FILENO, text);
}

}  // namespace frelvo::termstyle
