// The tool's own temporary directory: made at the start, emptied between builds, removed at the
// end.
#include "platform/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/file_stamp.h"

namespace frelvo::platform {

namespace {

std::string dir;
std::atomic<bool> removed = false;
// The directory as stat showed it when it was last seen empty, or none: a
// build that made nothing in it (a trivial build command) then costs one
// stat, not a listing. Only the loop's thread clears it.
std::optional<FileStamp> emptyAs;

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileStamp::Of(st);
}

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
  // An entry made or removed since changes the ctime.
  if (emptyAs && stampOf(dir) == emptyAs) {
    return;
  }
  // Taken before the listing: only a listing settled after the directory's
  // last change proves that no entry hides behind an unchanged ctime.
  const timespec listed = CoarseNow();
  bool empty = true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code failed;
    std::filesystem::remove_all(it->path(), failed);
    empty = empty && !failed;
  }
  emptyAs.reset();
  if (std::optional<FileStamp> now = stampOf(dir);
      !ec && empty && now && ReadSettled(now->ctime, listed)) {
    emptyAs = now;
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
