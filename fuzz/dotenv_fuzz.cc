// Fuzzes the dotenv parser: names well formed, skipped lines in order, and values written back read
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/dotenv.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view in) {
  fprintf(stderr, "property broken: %s\ninput %zu bytes: %.*s\n", what, in.size(),
          static_cast<int>(in.size()), in.data());
  abort();
}

bool nameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool nameChar(char c) {
  return nameStart(c) || (c >= '0' && c <= '9') || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  frelvo::config::Dotenv env = frelvo::config::ParseDotenv(in);

  size_t lines = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n' || i + 1 == in.size()) {
      ++lines;
    }
  }
  size_t last = 0;
  for (size_t line : env.badLines) {
    if (line <= last || line > lines) {
      fail("skipped line numbers out of order or beyond the last line", in);
    }
    last = line;
  }
  for (const auto& [name, value] : env.vars) {
    if (name.empty() || !nameStart(name[0])) {
      fail("a name that does not start with a letter or _", in);
    }
    for (char c : name) {
      if (!nameChar(c)) {
        fail("a name with a character outside letters, digits, _ and .", in);
      }
    }
  }

  // Every value written back in double quotes, escaped, parses to itself.
  std::string written;
  for (const auto& [name, value] : env.vars) {
    written += name + "=\"";
    for (char c : value) {
      if (c == '\\' || c == '"') {
        written += '\\';
        written += c;
      } else if (c == '\n') {
        written += "\\n";
      } else {
        written += c;
      }
    }
    written += "\"\n";
  }
  frelvo::config::Dotenv again = frelvo::config::ParseDotenv(written);
  if (!again.badLines.empty() || again.vars != env.vars) {
    fail("values written back in double quotes do not read the same", in);
  }
  return 0;
}
