// Scratch directories and whole-file reads and writes for the tests.
#pragma once

#include <sys/types.h>

#include <string>

namespace frelvo::testing {

// A fresh directory under base (/tmp unless given), removed with everything
// in it (directories whose permissions a test took away included).
class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  explicit TempDir(const std::string& base = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes content to *this / name, making missing parent directories; the
  // file gets exactly mode, whatever the umask.
  void Write(const std::string& name, const std::string& content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// The bytes of the file at path; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes content to path, making missing parent directories; the file gets
// exactly mode, whatever the umask. Throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);

}  // namespace frelvo::testing
