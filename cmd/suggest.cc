// Command-name suggestions: a byte-wise Levenshtein distance over lower-cased names.
#include "cmd/suggest.h"

#include <algorithm>

#include "platform/utf8.h"

namespace frelvo::cmd {

namespace {

constexpr size_t kMaxSuggestionDistance = 2;

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

std::vector<std::string> SuggestedNames(std::string_view typed,
                                        const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  const std::string lowTyped = platform::LowerReplacingInvalid(typed);
  for (std::string_view name : names) {
    const std::string lowName = platform::LowerReplacingInvalid(name);
    if (EditDistance(lowTyped, lowName) <= kMaxSuggestionDistance ||
        lowName.starts_with(lowTyped)) {
      out.emplace_back(name);
    }
  }
  return out;
}

}  // namespace frelvo::cmd
