// The directory walk that collects the directories to watch.
#include "tree/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "platform/path.h"
#include "strslice/strslice.h"

namespace frelvo::tree {

namespace {

// One getdents64 call fills this much; large so a directory of a few hundred
// entries takes a single call.
constexpr size_t kDirBufSize = 32 * 1024;

// The names of dir's subdirectories, sorted by bytes. Links are not followed:
// a link to a directory has its own type. The directory is read whole and
// closed before this returns, so a walk holds one descriptor at most.
platform::Error listSubdirs(const std::string& dir, std::vector<char>& buf,
                            std::vector<std::string>& names) {
  // The kernel would read the path only up to a NUL; refuse rather than open another one.
  if (dir.find('\0') != std::string::npos) {
    return platform::PathError("open", dir, EINVAL);
  }
  // O_DIRECTORY: a FIFO or device given as the directory must fail, not block or be read.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return platform::PathError("open", dir, errno);
  }
  platform::Error err;
  for (;;) {
    ssize_t n = getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      err = platform::PathError("readdirent", dir, errno);
      break;
    }
    if (n == 0) {
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf.data() + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") {
        continue;
      }
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        // Some file systems leave the type out of the listing.
        struct stat st;
        if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) {
            continue;  // gone since it was listed
          }
          err = platform::PathError("lstat", platform::Join(dir, name), errno);
          break;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        names.emplace_back(name);
      }
    }
    if (err) {
      break;
    }
  }
  close(fd);
  if (err) {
    names.clear();
    return err;
  }
  std::sort(names.begin(), names.end());
  return {};
}

// Walks below dirList[self]. The entry is not held by reference across the
// walk below it, because appending may move the list.
void walk(size_t self, std::vector<std::string>& dirList,
          const std::vector<std::string>& excludeDir, std::vector<char>& buf) {
  std::vector<std::string> names;
  if (listSubdirs(dirList[self], buf, names)) {
    return;  // an unreadable subdirectory stays listed, with nothing below it
  }
  for (const auto& name : names) {
    if (strslice::IsInStringSlices(name, excludeDir)) {
      continue;
    }
    dirList.push_back(platform::Join(dirList[self], name));
    walk(dirList.size() - 1, dirList, excludeDir, buf);
  }
}

}  // namespace

platform::Error TreeDirs(const std::string& dir, std::vector<std::string>& dirList,
                         const std::vector<std::string>& excludeDir) {
  std::vector<char> buf(kDirBufSize);
  std::vector<std::string> names;
  if (auto err = listSubdirs(dir, buf, names)) {
    return platform::Errorf("read dir failed: {}", err);
  }
  for (const auto& name : names) {
    if (strslice::IsInStringSlices(name, excludeDir)) {
      continue;
    }
    dirList.push_back(platform::Join(dir, name));
    walk(dirList.size() - 1, dirList, excludeDir, buf);
  }
  return {};
}

bool IsExistDir(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) {
    return false;  // no such name can exist
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace frelvo::tree
