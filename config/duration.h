// Durations as the configuration writes them: Go's duration strings.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace frelvo::config {

// The duration that text writes in Go's form: an optional sign, then one or
// more decimal numbers each with a unit "ns", "us" ("µs", "μs"), "ms", "s",
// "m" or "h" ("300ms", "1.5s", "1m30s"); "0" alone is zero. Nothing for
// other text or for more than about 292 years.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A duration in the form Go prints it, to the millisecond: "0s", "500ms",
// "2s", "1.5s", "1m30s", "2h0m0s".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace frelvo::config
