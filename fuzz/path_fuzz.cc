// Fuzzes lexical path cleaning against a reference written from the rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"

namespace {

using frelvo::platform::Clean;
using frelvo::platform::Join;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "property broken: %s\n", what);
  abort();
}

// The same rules as a stack of elements, independent of the tuned single-pass version.
std::string referenceClean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") {
      continue;
    }
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) {
      out.push_back('/');
    }
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

void checkCleanShape(const std::string& c) {
  if (c.empty()) {
    fail("cleaned path is empty");
  }
  if (c.find("//") != std::string::npos) {
    fail("cleaned path holds \"//\"");
  }
  if (c.size() > 1 && c.back() == '/') {
    fail("cleaned path ends in \"/\"");
  }
  // A "." element is allowed only as the whole result.
  if (c != ".") {
    std::string_view v = c;
    size_t i = 0;
    bool seenName = false;
    while (i <= v.size()) {
      size_t j = v.find('/', i);
      if (j == std::string_view::npos) {
        j = v.size();
      }
      std::string_view e = v.substr(i, j - i);
      i = j + 1;
      if (e == ".") {
        fail("cleaned path holds a \".\" element");
      }
      if (e == "..") {
        if (c[0] == '/') {
          fail("absolute cleaned path holds \"..\"");
        }
        if (seenName) {
          fail("\"..\" after a name survived cleaning");
        }
      } else if (!e.empty()) {
        seenName = true;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string c = Clean(in);
  checkCleanShape(c);
  if (Clean(c) != c) {
    fail("Clean is not idempotent");
  }
  if (c != referenceClean(in)) {
    fail("Clean differs from the element-stack reference");
  }

  // The first NUL splits the input into a directory and a name for Join.
  size_t cut = in.find('\0');
  if (cut != std::string_view::npos) {
    std::string_view dir = in.substr(0, cut), name = in.substr(cut + 1);
    std::string j = Join(dir, name);
    std::string want;
    if (dir.empty() && name.empty()) {
      want = "";
    } else if (dir.empty()) {
      want = Clean(name);
    } else {
      want = Clean(std::string(dir) + "/" + std::string(name));
    }
    if (j != want) {
      fail("Join differs from Clean(dir + \"/\" + name)");
    }
  }
  return 0;
}
