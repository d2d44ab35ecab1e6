// UTF-8 decoding and encoding, lower case and white space over utf8proc's tables.
#include "platform/utf8.h"

#include <utf8proc.h>

namespace frelvo::platform {

namespace {

enum class Invalid { kKeep, kReplace };

std::string lower(std::string_view s, Invalid invalid) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    if (r.width == 1 && invalid == Invalid::kKeep) {
      out.push_back(s[0]);
    } else {
      // An invalid byte decodes as U+FFFD, which is its own lower case.
      AppendRune(out,
                 static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value))));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) {
    return {kRuneError, 0};
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    return {c0, 1};
  }
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0)
      lo = 0xA0;  // overlong
    if (c0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0)
      lo = 0x90;  // overlong
    if (c0 == 0xF4)
      hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need || b(1) < lo || b(1) > hi) {
    return {kRuneError, 1};
  }
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) {
      return {kRuneError, 1};
    }
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string LowerKeepingInvalid(std::string_view s) {
  return lower(s, Invalid::kKeep);
}

std::string LowerReplacingInvalid(std::string_view s) {
  return lower(s, Invalid::kReplace);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (r <= 0xFF) {
    return false;
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<std::string> SplitAtSpace(std::string_view s) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    const bool space = IsSpace(r.value);  // a byte that is not UTF-8 decodes as U+FFFD, no space
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) {
    out.emplace_back(s.substr(start));
  }
  return out;
}

}  // namespace frelvo::platform
