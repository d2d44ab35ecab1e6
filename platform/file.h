// Reading a whole file, and creating a new one completely or not at all.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace frelvo::platform {

// The bytes of the file at path, read to its end. Errors name the step and the
// path: "open PATH: ..." or "read PATH: ...".
std::pair<std::string, Error> ReadFile(const std::string& path);

// The bytes of the regular file at path (links followed), which must hold at
// most limit bytes: a device or a FIFO would be read for ever, or block.
// Errors as for ReadFile, and "read PATH: not a regular file" or "read PATH:
// larger than LIMIT" (LIMIT as "1 MiB" for whole MiB, else "N bytes"). With
// st, a read without error leaves there what fstat said of the file opened.
std::pair<std::string, Error> ReadRegularFile(const std::string& path, size_t limit,
                                              struct stat* st = nullptr);
inline constexpr size_t kSmallFileLimit = 1 << 20;  // configuration and env files

struct CreateResult {
  bool nameTaken = false;  // the open failed because the name exists, maybe as a dangling link
  Error err;
};

// Creates path exclusively with mode 0644 less the umask, writes data to it and
// syncs it. A file this call created but could not write, sync or close
// completely is removed again, but only while it is still the one created.
// Errors: "open PATH: ...", "write PATH: ...", "write PATH: short write",
// "sync PATH: ...", "close PATH: ...".
CreateResult CreateFile(const std::string& path, std::string_view data);

}  // namespace frelvo::platform
