// Exact membership in a list of strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace frelvo::strslice {

// True when some element of list equals a byte for byte.
bool IsInStringSlices(std::string_view a, const std::vector<std::string>& list);

}  // namespace frelvo::strslice
