// Go's duration strings ("500ms", "1m30s"), as the keys that take an interval read them.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace frelvo::config {

// The duration s stands for: an optional sign, then one or more decimal
// numbers (a fraction allowed), each with a unit of "ns", "us" ("µs", "μs"),
// "ms", "s", "m" or "h"; "0" alone needs no unit. Beyond ±292 years, or not of
// that form, it is an error that quotes s: `invalid duration "fast"`,
// `missing unit in duration "5"`, `unknown unit "x" in duration "5x"`.
std::pair<std::chrono::nanoseconds, platform::Error> ParseDuration(std::string_view s);

}  // namespace frelvo::config
