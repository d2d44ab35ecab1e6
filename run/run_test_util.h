// What the build and run tests share beyond the support library: reading back
// the argument vectors that their helper programs print.
#pragma once

#include <string>
#include <vector>

namespace frelvo::run::testing {

// The NUL-terminated strings in s.
inline std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nul; (nul = s.find('\0', start)) != std::string::npos; start = nul + 1) {
    out.push_back(s.substr(start, nul - start));
  }
  return out;
}

}  // namespace frelvo::run::testing
