// The TOML writer: keys, escaped basic strings and lists, one line per key.
#include "config/toml_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "config/toml_syntax.h"
#include "platform/utf8.h"

namespace frelvo::config {

namespace {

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
  if (!key.empty() && std::all_of(key.begin(), key.end(), IsBareKeyChar)) {
    out += key;
  } else {
    appendString(out, key);
  }
}

}  // namespace

std::string TomlText(const std::map<std::string, WrittenValue>& values) {
  std::string text;
  for (const auto& [key, value] : values) {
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
  return text;
}

}  // namespace frelvo::config
