// Polling for a condition that another process or thread makes true.
#include "tests/support/wait.h"

#include <thread>

namespace frelvo::testing {

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() > deadline;
    if (cond()) {
      return true;
    }
    if (late) {
      return false;
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace frelvo::testing
