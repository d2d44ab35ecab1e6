// The shapes a key's value is checked against: the type words its errors
// use, and an array of strings taken entry by entry.
#pragma once

#include <toml++/toml.h>

#include <string_view>
#include <vector>

#include "platform/error.h"

namespace frelvo::config {

// The TOML type of node with its article, as errors name it: "an integer",
// "a string", "a table".
std::string_view TypeName(const toml::node& node);

// The strings of key's value (node, null when the key is missing), each
// through make(text, out); the error names the key and the entry, or what
// make refused: "listen: want an array of strings, got an integer",
// "listen: want an array of strings, entry 2 is a boolean".
template <typename T, typename Make>
platform::Error StringArray(const toml::node* node, std::string_view key, std::vector<T>& out,
                            Make make) {
  if (node == nullptr) {
    return platform::Error();
  }
  const toml::array* arr = node->as_array();
  if (arr == nullptr) {
    return platform::Errorf("{}: want an array of strings, got {}", key, TypeName(*node));
  }
  for (size_t i = 0; i < arr->size(); ++i) {
    const auto* str = (*arr)[i].as_string();
    if (str == nullptr) {
      return platform::Errorf("{}: want an array of strings, entry {} is {}", key, i + 1,
                              TypeName((*arr)[i]));
    }
    if (auto err = make(str->get(), out)) {
      return platform::Errorf("{}: {}", key, err);
    }
  }
  return platform::Error();
}

}  // namespace frelvo::config
