// Signal names and numbers as the configuration writes them.
#pragma once

#include <optional>
#include <string_view>

namespace frelvo::config {

// The signal that text names: a name with or without the "SIG" prefix, in
// any case ("SIGTERM", "term", "Hup"), or a decimal number from 1 to 64.
// Nothing for any other text.
std::optional<int> ParseSignal(std::string_view text);

}  // namespace frelvo::config
