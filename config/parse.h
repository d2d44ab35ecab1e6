// Parsing a configuration document into a table with lower-cased keys.
#pragma once

#include <toml++/toml.h>

#include <string_view>
#include <utility>

#include "platform/error.h"

namespace frelvo::config {

// Parses a TOML document after the byte-order mark rules, with keys
// lower-cased except in tables inside arrays; of two keys that differ only in
// case, the one written later wins. The error is "While parsing config: (L,
// C): <description>", with the position of a redefined key at the key itself.
std::pair<toml::table, platform::Error> ParseConfig(std::string_view content);

}  // namespace frelvo::config
