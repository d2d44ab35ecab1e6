// Process state that a test changes for one scope: the working directory and
// environment variables, restored on destruction.
#pragma once

#include <optional>
#include <string>

namespace frelvo::testing {

// Sets (or with nullopt unsets) an environment variable, restoring its old
// value or absence at scope end.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Enters dir with PWD naming it, as a user's shell would; restores both.
// Throws std::runtime_error when dir cannot be entered.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  int old_;  // the directory left, open, so that it is found again even when renamed
  ScopedEnv pwd_;
};

}  // namespace frelvo::testing
