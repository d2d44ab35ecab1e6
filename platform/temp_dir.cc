// The tool's own temporary directory: made at the start, emptied between builds, removed at the
// end.
#include "platform/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace frelvo::platform {

namespace {

std::string dir;
std::atomic<bool> removed = false;
// The directory's ctime when it was last seen empty, or none: a build that
// made nothing in it (a trivial build command) then costs one stat, not a
// listing. Only the loop's thread clears it.
std::optional<timespec> emptySince;

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::optional<timespec> ctimeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return st.st_ctim;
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
  if (emptySince) {
    if (std::optional<timespec> now = ctimeOf(dir);
        now && !before(*emptySince, *now) && !before(*now, *emptySince)) {
      return;
    }
  }
  // Read before the listing: a ctime from this clock tick or later may hide
  // an entry made in the same tick, so it proves nothing.
  timespec listed{};
  clock_gettime(CLOCK_REALTIME_COARSE, &listed);
  bool empty = true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code failed;
    std::filesystem::remove_all(it->path(), failed);
    empty = empty && !failed;
  }
  emptySince.reset();
  if (std::optional<timespec> now = ctimeOf(dir); !ec && empty && now && before(*now, listed)) {
    emptySince = now;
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
