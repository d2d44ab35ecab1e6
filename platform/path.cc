// Path cleaning, joining, splitting and the working directory.
#include "platform/path.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/step.h"

namespace frelvo::platform {

std::string Clean(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out.size() below which ".." cannot backtrack
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element and the separator before it.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && path[r] != '/') {
        out.push_back(path[r]);
        ++r;
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) {
    return "";
  }
  if (dir.empty()) {
    return Clean(name);
  }
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return Clean(joined);
}

std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {".", path};
  }
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

bool IsBelow(std::string_view path, std::string_view dir) {
  if (dir == ".") {
    return !path.starts_with('/') && path != "." && path != ".." && !path.starts_with("../");
  }
  if (dir == "/") {
    return path.starts_with('/') && path != "/";
  }
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

namespace {

std::pair<std::string, Error> lookUpWd() {
  struct stat dot;
  if (stat(".", &dot) != 0) {
    return {"", PathError("stat", ".", errno)};
  }
  const char* pwd = getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return {pwd, Error()};
    }
  }
  std::string buf(PATH_MAX, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (errno != EINTR) {
      return {"", SyscallError("getwd", errno)};
    }
  }
  buf.resize(buf.find('\0'));
  return {buf, Error()};
}

// The answer found in the thread's current step.
struct StepWd {
  uint64_t step = 0;
  std::string wd;
};
thread_local StepWd stepWd;

}  // namespace

std::pair<std::string, Error> Getwd() {
  const uint64_t step = CurrentStep();
  if (step != 0 && stepWd.step == step) {
    return {stepWd.wd, Error()};
  }
  auto found = lookUpWd();
  if (step != 0 && !found.second) {
    stepWd = {step, found.first};
  }
  return found;
}

std::pair<std::string, Error> Abs(std::string_view path) {
  if (!path.empty() && path[0] == '/') {
    return {Clean(path), Error()};
  }
  auto [wd, err] = Getwd();
  if (err) {
    return {"", err};
  }
  return {Join(wd, path), Error()};
}

}  // namespace frelvo::platform
