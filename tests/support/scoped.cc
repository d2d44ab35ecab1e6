// Process state that a test changes for one scope: the working directory and
// environment variables, restored on destruction.
#include "tests/support/scoped.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace frelvo::testing {

namespace {

void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

int openCurrentDir() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("cannot open the working directory");
  }
  return fd;
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
  if (const char* old = getenv(name.c_str())) {
    old_ = old;
  }
  setOrUnset(name_, value);
}

ScopedEnv::~ScopedEnv() {
  setOrUnset(name_, old_);
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(openCurrentDir()), pwd_("PWD", dir) {
  if (chdir(dir.c_str()) != 0) {
    close(old_);
    throw std::runtime_error("cannot enter " + dir);
  }
}

ScopedCwd::~ScopedCwd() {
  if (fchdir(old_) != 0) {
    abort();  // every later test would run in the wrong directory
  }
  close(old_);
}

}  // namespace frelvo::testing
