// Finding files written before a watch could report them.
#include "watch/written_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/path.h"

namespace frelvo::watch {

namespace {

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::optional<std::string> FirstCountedFile(std::string_view dir, const ChangeRules& rules,
                                            const std::function<bool(const struct stat&)>& keep) {
  const std::string cleaned = platform::Clean(dir);
  platform::Fd fd(open(cleaned.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::nullopt;
  }
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) {
    return std::nullopt;
  }
  fd.release();  // the stream owns it now: closedir closes it
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) {
      continue;
    }
    // Named as the watcher names an entry of a registered directory.
    std::string name = cleaned + "/" + e->d_name;
    struct stat st;
    if (!rules.Counts(name) || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || !keep(st)) {
      continue;
    }
    found = std::move(name);
    break;
  }
  closedir(d);
  return found;
}

platform::Error WrittenBetween::Add(std::string_view path) {
  platform::Error err = watches_.Add(path);
  if (err || found_ || path == last_) {
    return err;
  }
  last_ = path;
  // Listed after the watch is in place: a later write is the watch's to report.
  found_ = FirstCountedFile(path, rules_, [this](const struct stat& st) {
    return !before(st.st_mtim, since_) && before(st.st_mtim, until_);
  });
  return err;
}

}  // namespace frelvo::watch
