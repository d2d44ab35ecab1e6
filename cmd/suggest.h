// Suggestions for a mistyped command name: the edit distance and the rule for proposing a name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace frelvo::cmd {

// Edit distance between a and b over bytes: insertion, deletion and substitution cost 1 each.
size_t EditDistance(std::string_view a, std::string_view b);

// The names, in the order given, proposed for the typed word: those whose
// lower-cased form lies within edit distance 2 of the lower-cased word or
// begins with it. Lower-casing writes U+FFFD for a byte that is not UTF-8.
std::vector<std::string> SuggestedNames(std::string_view typed,
                                        const std::vector<std::string_view>& names);

}  // namespace frelvo::cmd
