// Whole-file reads and exclusive, complete creation, retried on EINTR.
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "platform/fd.h"

namespace frelvo::platform {

namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
};

// Removes path only while it is still the file that was created as id.
void removeCreated(const std::string& path, const std::optional<FileId>& id) {
  struct stat st;
  if (id && lstat(path.c_str(), &st) == 0 && st.st_dev == id->dev && st.st_ino == id->ino) {
    unlink(path.c_str());
  }
}

// Appends what fd holds to content, up to its end or until content holds
// most bytes; path names it in the error of a failed read.
Error readInto(const Fd& fd, const std::string& path, size_t most, std::string& content) {
  std::array<char, 64 * 1024> buf;
  while (content.size() < most) {
    ssize_t n = read(fd.get(), buf.data(), std::min(buf.size(), most - content.size()));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return PathError("read", path, errno);
    }
    if (n == 0) {
      break;
    }
    content.append(buf.data(), static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

std::pair<std::string, Error> ReadFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return {"", PathError("open", path, errno)};
  }
  std::string content;
  if (Error err = readInto(fd, path, SIZE_MAX, content)) {
    return {"", std::move(err)};
  }
  return {std::move(content), Error()};
}

std::pair<std::string, Error> ReadRegularFile(const std::string& path, size_t limit,
                                              struct stat* stOut) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return {"", PathError("open", path, errno)};
  }
  const std::string tooLarge =
      limit % (1 << 20) == 0 ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return {"", PathError("stat", path, errno)};
  }
  if (!S_ISREG(st.st_mode)) {
    return {"", Errorf("read {}: not a regular file", path)};
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return {"", Errorf("read {}: larger than {}", path, tooLarge)};
  }
  // The file may grow while it is read: never more than limit + 1 bytes.
  std::string content;
  if (Error err = readInto(fd, path, limit + 1, content)) {
    return {"", std::move(err)};
  }
  if (content.size() > limit) {
    return {"", Errorf("read {}: larger than {}", path, tooLarge)};
  }
  if (stOut != nullptr) {
    *stOut = st;
  }
  return {std::move(content), Error()};
}

CreateResult CreateFile(const std::string& path, std::string_view data) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    const int err = errno;
    return {err == EEXIST, PathError("open", path, err)};
  }
  std::optional<FileId> created;
  if (struct stat st; fstat(fd.get(), &st) == 0) {
    created = FileId{st.st_dev, st.st_ino};
  }
  auto fail = [&](Error err) {
    removeCreated(path, created);
    return CreateResult{false, std::move(err)};
  };
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(PathError("write", path, errno));
    }
    if (n == 0) {
      return fail(Errorf("write {}: short write", path));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd.get()) != 0) {
    return fail(PathError("sync", path, errno));
  }
  if (fd.Close() != 0) {
    const int err = errno;
    removeCreated(path, created);
    return {false, PathError("close", path, err)};
  }
  return {};
}

}  // namespace frelvo::platform
