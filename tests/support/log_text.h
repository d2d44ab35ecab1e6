// Helpers for comparing logged text: time prefixes masked, occurrences counted.
#pragma once

#include <string>

namespace frelvo::testing {

// Regex of the log line time prefix "YYYY/MM/DD HH:MM:SS ".
extern const char* const kTimeRe;

// Replaces the time prefix "YYYY/MM/DD HH:MM:SS " at the start of each line,
// or right after an "ERROR " that starts the line, by "TS ".
std::string MaskTimes(const std::string& log);

// Occurrences of needle in haystack, not overlapping; 0 for an empty needle.
int Count(const std::string& haystack, const std::string& needle);

}  // namespace frelvo::testing
