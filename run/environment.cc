// Adding variables to an environment without overriding what it holds.
#include "run/environment.h"

#include <string_view>
#include <utility>

namespace frelvo::run {

namespace {

// Whether entry ("NAME=value") sets name.
bool sets(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

Environment::Environment(char* const* base, const EnvVars& added) {
  size_t baseCount = 0;
  for (char* const* e = base; e != nullptr && *e != nullptr; ++e) {
    envp_.push_back(*e);
    ++baseCount;
  }
  for (const auto& var : added) {
    const std::string& name = var.first;
    bool held = false;
    for (size_t i = 0; i < baseCount && !held; ++i) {
      held = sets(envp_[i], name);
    }
    if (held) {
      continue;
    }
    std::erase_if(added_, [&name](const std::string& entry) { return sets(entry, name); });
    std::string entry = name;
    entry += '=';
    entry += var.second;
    added_.push_back(std::move(entry));
  }
  // Pointers taken only now: added_ no longer moves.
  for (std::string& entry : added_) {
    envp_.push_back(entry.data());
  }
  envp_.push_back(nullptr);
}

}  // namespace frelvo::run
