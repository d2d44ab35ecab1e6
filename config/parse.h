// Parsing a configuration document into a table with lower-cased keys, and reusing the last parse.
#pragma once

#include <toml++/toml.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace frelvo::config {

// Parses a TOML document after the byte-order mark rules, with keys
// lower-cased except in tables inside arrays; of two keys that differ only in
// case, the one written later wins. The error is "While parsing config: (L,
// C): <description>", with the position of a redefined key at the key itself.
std::pair<toml::table, platform::Error> ParseConfig(std::string_view content);

// The last document parsed well and its values, for a reader that reads the
// same file again and again: the file is read every time, but when its bytes
// are the ones parsed last, a parse would give the same values, so they are
// shared instead. Threads may call Parse at once.
class LastParse {
 public:
  // ParseConfig(content) as shared values; content that equals the last
  // document parsed well reuses its values. A failed parse leaves the last
  // one in place.
  std::pair<std::shared_ptr<const toml::table>, platform::Error> Parse(std::string content);

 private:
  std::mutex mu_;
  std::string content_;                        // guarded by mu_
  std::shared_ptr<const toml::table> values_;  // guarded by mu_; null until a parse succeeds
};

}  // namespace frelvo::config
