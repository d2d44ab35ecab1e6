// The banner that names a process id.
#include "tests/support/banners.h"

namespace frelvo::testing {

std::string StopText(int pid) {
  return "< GracefulStop running on pid=" + std::to_string(pid) + " >";
}

std::string StopBanner(int pid) {
  return "\n                       >> \x1b[1;41m" + StopText(pid) + "\x1b[0m << \n";
}

}  // namespace frelvo::testing
