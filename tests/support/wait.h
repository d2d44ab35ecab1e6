// Polling for a condition that another process or thread makes true.
#pragma once

#include <chrono>
#include <functional>

namespace frelvo::testing {

// Polls cond every interval until it holds (true) or the timeout passes
// (false). cond is evaluated once more after the deadline, so a machine too
// slow to poll in time still sees a late success.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds interval = std::chrono::milliseconds(2));

}  // namespace frelvo::testing
