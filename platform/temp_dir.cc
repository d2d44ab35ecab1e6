// The tool's own temporary directory: made at the start, emptied between builds, removed at the
// end.
#include "platform/temp_dir.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

namespace frelvo::platform {

namespace {

std::string dir;
std::atomic<bool> removed = false;

}  // namespace

void MakeOwnTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = base == nullptr || *base == '\0' ? "/tmp" : base;
  pattern += "/frelvo-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) {
    dir = name.data();
  }
}

const std::string& OwnTempDir() {
  return dir;
}

void ClearOwnTempDir() {
  if (dir.empty()) {
    return;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

void RemoveOwnTempDir() {
  // Two ways out at once (a fatal line during the end by a signal) remove it once.
  if (dir.empty() || removed.exchange(true)) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace frelvo::platform
