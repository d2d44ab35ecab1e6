// Exact membership in a list of strings.
#include "strslice/strslice.h"

namespace frelvo::strslice {

bool IsInStringSlices(std::string_view a, const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (s.size() == a.size() && s == a) {
      return true;
    }
  }
  return false;
}

}  // namespace frelvo::strslice
