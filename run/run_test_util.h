// Fixtures shared by the build, run and rebuild tests: temp dirs, files,
// environment and descriptor redirection, polling.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace frelvo::run::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), mode);
}

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/frelvo-run-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable, restoring it at scope end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Enters dir with PWD naming it, as a user's shell would; restores both.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir)
      : old_(std::filesystem::current_path().string()), pwd_("PWD", dir) {
    chdir(dir.c_str());
  }
  ~ScopedCwd() { chdir(old_.c_str()); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
  ScopedEnv pwd_;
};

// Sends what is written to fd into a file until Stop returns the bytes.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/frelvo-capture-XXXXXX";
    file_ = mkostemp(tmpl, O_CLOEXEC);
    path_ = tmpl;
    fflush(nullptr);
    saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    dup2(file_, fd_);
  }
  ~Capture() { Stop(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string Stop() {
    if (saved_ >= 0) {
      dup2(saved_, fd_);
      close(saved_);
      close(file_);
      saved_ = -1;
      text_ = ReadFile(path_);
      unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

// Polls cond every few milliseconds until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The bytes of a TOML basic string holding s.
inline std::string TomlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// Writes .frelvo.toml into dir with the two command lines.
inline void WriteConfig(const std::string& dir, const std::string& buildCmd,
                        const std::string& runCmd) {
  WriteFile(dir + "/.frelvo.toml",
            "buildCmd = " + TomlString(buildCmd) + "\nrunCmd = " + TomlString(runCmd) + "\n");
}

// The process state letter from /proc/PID/stat ('Z' for a zombie), or 0 when
// the process no longer exists.
inline char ProcState(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// The NUL-terminated strings in s.
inline std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nul; (nul = s.find('\0', start)) != std::string::npos; start = nul + 1) {
    out.push_back(s.substr(start, nul - start));
  }
  return out;
}

}  // namespace frelvo::run::testing
