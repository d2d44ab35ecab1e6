// A started program's environment: the tool's own with variables added beneath it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace frelvo::run {

// Variables for a program's environment, as NAME and value, in order.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The entries of base followed by "NAME=value" for each variable of added
// whose name base does not hold: a variable already set wins. Of a name that
// added holds twice, the later value counts.
class Environment {
 public:
  Environment(char* const* base, const EnvVars& added);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Null-terminated, for execve. Valid as long as this object and base.
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> added_;
  std::vector<char*> envp_;
};

}  // namespace frelvo::run
