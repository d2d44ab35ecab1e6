// Fuzzes the Go-compatible quoting: valid UTF-8 out, and unquoting gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/quote.h"

namespace {

using frelvo::platform::CanBackquote;
using frelvo::platform::Quote;
using frelvo::platform::QuoteBackquoted;
using frelvo::platform::QuoteRune;

[[noreturn]] void fail(const char* what, std::string_view in, std::string_view out) {
  fprintf(stderr, "property broken: %s\ninput %zu bytes, output: %.*s\n", what, in.size(),
          static_cast<int>(out.size()), out.data());
  abort();
}

// Strict UTF-8 decoding written from the encoding rules (no overlongs, no
// surrogates, nothing past U+10FFFF); -1 for an invalid sequence.
long decodeStrict(std::string_view s, size_t& width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    width = 1;
    return c;
  }
  size_t n;
  long r;
  long min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() < n) {
    return -1;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) {
      return -1;
    }
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return -1;
  }
  width = n;
  return r;
}

void appendUtf8(std::string& out, long r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::optional<long> hexDigits(std::string_view s, size_t n) {
  if (s.size() < n) {
    return std::nullopt;
  }
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

// Go's unquoting of a double- or single-quoted literal, for what Quote emits:
// raw characters must be valid UTF-8 and neither the quote, a backslash nor a
// line break; escapes are the single-letter ones, \xNN (a raw byte), \uNNNN
// and \UNNNNNNNN (a code point, surrogates refused).
std::optional<std::string> unquote(std::string_view q, char quote) {
  if (q.size() < 2 || q.front() != quote || q.back() != quote) {
    return std::nullopt;
  }
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    if (q[0] != '\\') {
      size_t w;
      long r = decodeStrict(q, w);
      if (r < 0 || r == quote || r == '\n') {
        return std::nullopt;
      }
      out.append(q.substr(0, w));
      q.remove_prefix(w);
      continue;
    }
    if (q.size() < 2) {
      return std::nullopt;
    }
    char e = q[1];
    q.remove_prefix(2);
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
      case '\'':
        if (e != quote) {
          return std::nullopt;
        }
        out.push_back(e);
        break;
      case 'x': {
        auto v = hexDigits(q, 2);
        if (!v) {
          return std::nullopt;
        }
        out.push_back(static_cast<char>(*v));
        q.remove_prefix(2);
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        auto v = hexDigits(q, n);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) {
          return std::nullopt;
        }
        appendUtf8(out, *v);
        q.remove_prefix(n);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t w;
    if (decodeStrict(s, w) < 0) {
      return false;
    }
    s.remove_prefix(w);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string q = Quote(in);
  if (!validUtf8(q)) {
    fail("Quote output is not valid UTF-8", in, q);
  }
  for (unsigned char c : q) {
    if (c < 0x20 || c == 0x7F) {
      fail("Quote output holds a raw control character", in, q);
    }
  }
  auto back = unquote(q, '"');
  if (!back) {
    fail("Quote output does not unquote", in, q);
  }
  if (*back != in) {
    fail("unquoting Quote output does not give the input", in, q);
  }

  std::string bq = QuoteBackquoted(in);
  if (CanBackquote(in)) {
    if (bq != "`" + std::string(in) + "`") {
      fail("backquotable text is not passed through between backquotes", in, bq);
    }
    if (!validUtf8(in) || in.find('`') != std::string_view::npos) {
      fail("CanBackquote accepted invalid UTF-8 or a backquote", in, bq);
    }
  } else if (bq != q) {
    fail("QuoteBackquoted falls back to something other than Quote", in, bq);
  }

  // The first valid character, quoted alone, comes back from single quotes.
  if (!in.empty()) {
    size_t w;
    long r = decodeStrict(in, w);
    if (r >= 0) {
      std::string qr = QuoteRune(static_cast<char32_t>(r));
      auto rb = unquote(qr, '\'');
      if (!rb || *rb != in.substr(0, w)) {
        fail("QuoteRune does not unquote to its character", in, qr);
      }
    }
  }
  return 0;
}
