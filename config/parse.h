// Parsing a configuration document into a table with lower-cased keys, and reusing the last read
// and parse.
#pragma once

#include <toml++/toml.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/file_stamp.h"

namespace frelvo::config {

// Parses a TOML document after the byte-order mark rules, with keys
// lower-cased except in tables inside arrays; of two keys that differ only in
// case, the one written later wins. The error is "While parsing config: (L,
// C): <description>", with the position of a redefined key at the key itself.
std::pair<toml::table, platform::Error> ParseConfig(std::string_view content);

// The last document parsed well and its values, for a reader that reads the
// same file again and again: when the bytes read are the ones parsed last, a
// parse would give the same values, so they are shared instead; and when stat
// shows the file unchanged since a read that is known to have seen its last
// change, the read itself can be skipped. Threads may call at once.
class LastParse {
 public:
  // Where the bytes handed to Parse came from: the file's path, what fstat
  // said of it as it was read, and a CoarseNow reading taken before the read.
  struct Source {
    std::string path;
    platform::FileStamp stamp;
    timespec began{};
  };

  // ParseConfig(content) as shared values; content that equals the last
  // document parsed well reuses its values. A failed parse leaves the last
  // one in place. A good one remembers source, when given, for Unchanged.
  std::pair<std::shared_ptr<const toml::table>, platform::Error> Parse(
      std::string content, const Source* source = nullptr);

  // The values last parsed well, when they came from path and st (stat of
  // path, taken just now) shows the very file of that read, unchanged, and
  // the read was settled; null otherwise, and the file is to be read.
  std::shared_ptr<const toml::table> Unchanged(const std::string& path, const struct stat& st);

 private:
  // Remembers where content_ came from; guarded by mu_, held.
  void remember(const Source* source);

  std::mutex mu_;
  std::string content_;                        // guarded by mu_
  std::shared_ptr<const toml::table> values_;  // guarded by mu_; null until a parse succeeds
  // guarded by mu_: the settled read that content_ came from; path_ is "" without one
  std::string path_;
  platform::FileStamp stamp_;
};

}  // namespace frelvo::config
