// TOML's lexical classes that the depth scanner, the error positions and the writer share.
#pragma once

namespace frelvo::config {

// A character of a bare key: ASCII letters and digits, "_" and "-".
inline bool IsBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The white space TOML allows inside a line.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace frelvo::config
