// The exact bytes of the rebuild cycle's banners and notice on standard
// output, spelled out apart from the code that writes them, and their texts
// for searching in longer output.
#pragma once

#include <string>

namespace frelvo::testing {

// The texts inside the banners.
inline constexpr char kRebuildingText[] = "( Start rebuilding )";
inline constexpr char kBuiltText[] = "[ Build successfully ]";
inline constexpr char kRunningText[] = "{ Start running }";
// "< GracefulStop running on pid=PID >".
std::string StopText(int pid);

// Whole banner lines, colours and line breaks included. Inline, so a test's
// own constants built from them are initialised after them.
inline const std::string kRebuildingBanner =  // bold on green
    "\n                       >> \x1b[1;42m( Start rebuilding )\x1b[0m << \n";
inline const std::string kBuiltBanner =  // bold on magenta
    "\n                       >> \x1b[1;45m[ Build successfully ]\x1b[0m << \n";
inline const std::string kRunningBanner =  // bold on cyan
    "\n                       >> \x1b[1;46m{ Start running }\x1b[0m << \n";
std::string StopBanner(int pid);  // bold on red
// The italic green line written once the new program has started, and its text.
inline const std::string kRunningNotice =
    "\x1b[3;32mFrelvo is running. Press Ctrl+C to stop\x1b[0m\n";
inline constexpr char kRunningNoticeText[] = "Frelvo is running. Press Ctrl+C to stop";

}  // namespace frelvo::testing
