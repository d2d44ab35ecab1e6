// The TOML text the store's writer puts in a new file.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace frelvo::config {

// A value to write: a string or a list of strings.
using WrittenValue = std::variant<std::string, std::vector<std::string>>;

// One "key = value" line per entry, in the map's order. A key is written bare
// when it is a non-empty run of bare-key characters and as a basic string
// otherwise; a string in TOML's basic form, with the short escapes, \u00XX for
// the other control characters and DEL, and U+FFFD for every byte that is not
// UTF-8; a list as ["a", "b"].
std::string TomlText(const std::map<std::string, WrittenValue>& values);

}  // namespace frelvo::config
