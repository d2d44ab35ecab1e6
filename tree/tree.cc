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

#include "platform/fd.h"
#include "platform/path.h"
#include "strslice/strslice.h"

namespace frelvo::tree {

namespace {

// One getdents64 call fills this much; large so a directory of a few hundred
// entries takes a single call.
constexpr size_t kDirBufSize = 32 * 1024;

// The names of dir's subdirectories, sorted by bytes, and with files set the
// names of its other entries, in the listing's order. Links are not followed:
// a link to a directory has its own type. The directory is read whole and
// closed before this returns, so a walk holds one descriptor at most.
platform::Error listSubdirs(const std::string& dir, std::vector<char>& buf,
                            std::vector<std::string>& names,
                            std::vector<std::string>* files = nullptr) {
  // The kernel would read the path only up to a NUL; refuse rather than open another one.
  if (dir.find('\0') != std::string::npos) {
    return platform::PathError("open", dir, EINVAL);
  }
  // O_DIRECTORY: a FIFO or device given as the directory must fail, not block or be read.
  platform::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return platform::PathError("open", dir, errno);
  }
  platform::Error err;
  for (;;) {
    ssize_t n = getdents64(fd.get(), buf.data(), buf.size());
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
        if (fstatat(fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
      } else if (files != nullptr && (type == DT_REG || type == DT_UNKNOWN)) {
        files->emplace_back(name);
      }
    }
    if (err) {
      break;
    }
  }
  if (err) {
    names.clear();
    if (files != nullptr) {
      files->clear();
    }
    return err;
  }
  std::sort(names.begin(), names.end());
  return {};
}

// What stays the same through one walk.
struct Walk {
  const std::vector<std::string>& excludeDir;
  const VisitListed& visit;
  const Prune& prune;
  bool listAhead;
  bool files;  // each directory listed before its visit, its files handed over
};

using Answer = std::function<std::vector<bool>()>;

// The paths of path's subdirectories (names) less those excludeDir names.
std::vector<std::string> childrenOf(const std::string& path, const std::vector<std::string>& names,
                                    const std::vector<std::string>& excludeDir) {
  std::vector<std::string> children;
  children.reserve(names.size());
  for (const auto& name : names) {
    if (!strslice::IsInStringSlices(name, excludeDir)) {
      children.push_back(platform::Join(path, name));
    }
  }
  return children;
}

// Visits each of children (one directory's, less excludeDir's) that answer,
// prune's question about them, leaves in, each followed by what lies below
// it; false once visit has asked to stop.
bool visitAll(const std::vector<std::string>& children, const Answer& answer, const Walk& w,
              std::vector<char>& buf) {
  const size_t n = children.size();
  std::vector<std::vector<std::string>> below(n);
  std::vector<std::vector<std::string>> files(w.files ? n : 0);
  std::vector<char> listed(n);
  std::vector<Answer> asked(n);
  // An unreadable subdirectory has been visited, with nothing below it.
  auto list = [&](size_t i) {
    std::vector<std::string> names;
    listed[i] = !listSubdirs(children[i], buf, names, w.files ? &files[i] : nullptr);
    below[i] = childrenOf(children[i], names, w.excludeDir);
    if (w.prune && !below[i].empty()) {
      asked[i] = w.prune(below[i]);
    }
  };
  // Listing ahead asks about the next level while this one's answer is on
  // its way, so git always has the walk's next questions.
  const bool ahead = answer && w.listAhead;
  if (ahead) {
    for (size_t i = 0; i < n; ++i) {
      list(i);
    }
  }
  const std::vector<bool> out = answer ? answer() : std::vector<bool>(n);
  for (size_t i = 0; i < n; ++i) {
    if (out[i]) {
      asked[i] = nullptr;
      continue;
    }
    if (!ahead && w.files) {
      list(i);
    }
    if (!w.visit(children[i], w.files && listed[i] ? &files[i] : nullptr)) {
      return false;
    }
    if (!ahead && !w.files) {
      list(i);
    }
    if (!below[i].empty() && !visitAll(below[i], asked[i], w, buf)) {
      return false;
    }
    // Done with: a wide level holds only what is still to walk.
    below[i] = {};
    asked[i] = nullptr;
    if (w.files) {
      files[i] = {};
    }
  }
  return true;
}

platform::Error walk(const std::string& dir, const std::vector<std::string>& excludeDir,
                     const VisitListed& visit, const Prune& prune, bool listAhead, bool files) {
  std::vector<char> buf(kDirBufSize);
  std::vector<std::string> names;
  if (auto err = listSubdirs(dir, buf, names)) {
    return platform::Errorf("read dir failed: {}", err);
  }
  const std::vector<std::string> children = childrenOf(dir, names, excludeDir);
  if (!children.empty()) {
    visitAll(children, prune ? prune(children) : nullptr,
             Walk{excludeDir, visit, prune, listAhead, files}, buf);
  }
  return {};
}

}  // namespace

platform::Error TreeDirs(const std::string& dir, const std::vector<std::string>& excludeDir,
                         const std::function<bool(const std::string&)>& visit, const Prune& prune,
                         bool listAhead) {
  const VisitListed each = [&visit](const std::string& path, std::vector<std::string>*) {
    return visit(path);
  };
  return walk(dir, excludeDir, each, prune, listAhead, false);
}

platform::Error TreeDirs(const std::string& dir, const std::vector<std::string>& excludeDir,
                         const std::function<bool(const std::string&)>& visit) {
  return TreeDirs(dir, excludeDir, visit, Prune());
}

platform::Error TreeDirsListed(const std::string& dir, const std::vector<std::string>& excludeDir,
                               const VisitListed& visit, const Prune& prune, bool listAhead) {
  return walk(dir, excludeDir, visit, prune, listAhead, true);
}

std::vector<std::string> Subdirs(const std::string& dir,
                                 const std::vector<std::string>& excludeDir) {
  std::vector<char> buf(kDirBufSize);
  std::vector<std::string> names;
  if (listSubdirs(dir, buf, names)) {
    return {};
  }
  return childrenOf(dir, names, excludeDir);
}

bool IsExistDir(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) {
    return false;  // no such name can exist
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace frelvo::tree
