// Glob patterns: checked when made, matched element by element with fnmatch(3).
#include "filter/glob.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>

#include "platform/path.h"

namespace frelvo::filter {

namespace {

constexpr std::array<std::string_view, 12> kClasses = {"alnum", "alpha", "blank", "cntrl",
                                                       "digit", "graph", "lower", "print",
                                                       "punct", "space", "upper", "xdigit"};

// Where the class that opens at e[open] ends (its "]"), or npos when it does
// not; a bad class name is reported in err. fnmatch would take an
// unterminated "[" as itself and an unknown class as matching nothing: both
// are mistakes a user wants to hear about.
size_t classEnd(std::string_view e, size_t open, platform::Error& err) {
  size_t k = open + 1;
  if (k < e.size() && (e[k] == '!' || e[k] == '^')) {
    ++k;
  }
  if (k < e.size() && e[k] == ']') {
    ++k;  // a "]" first stands for itself
  }
  while (k < e.size()) {
    if (e[k] == '\\') {
      k += 2;
    } else if (e[k] == '[' && k + 1 < e.size() &&
               (e[k + 1] == ':' || e[k + 1] == '=' || e[k + 1] == '.')) {
      const char delim = e[k + 1];
      size_t close = e.find(std::string{delim, ']'}, k + 2);
      if (close == std::string_view::npos) {
        return std::string_view::npos;
      }
      std::string_view name = e.substr(k + 2, close - k - 2);
      if (delim == ':' && std::find(kClasses.begin(), kClasses.end(), name) == kClasses.end()) {
        err = platform::Errorf("unknown class [:{}:]", name);
        return std::string_view::npos;
      }
      k = close + 2;
    } else if (e[k] == ']') {
      return k;
    } else {
      ++k;
    }
  }
  return std::string_view::npos;
}

platform::Error checkElement(std::string_view e) {
  if (e.empty()) {
    return platform::Error::New("empty element");
  }
  if (e == "." || e == "..") {
    return platform::Error::New("element . or ..");  // cleaned paths hold neither
  }
  for (size_t i = 0; i < e.size();) {
    if (e[i] == '\\') {
      if (i + 1 == e.size()) {
        return platform::Error::New("\\ at the end");
      }
      i += 2;
    } else if (e[i] == '[') {
      platform::Error err;
      size_t end = classEnd(e, i, err);
      if (end == std::string_view::npos) {
        return err ? err : platform::Error::New("unterminated [");
      }
      i = end + 1;
    } else {
      ++i;
    }
  }
  return platform::Error();
}

std::vector<std::string_view> splitElements(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    start = slash + 1;
  }
}

// Elements hold no "/", so no flag is needed for it; no FNM_PERIOD, so that
// "*" matches hidden names too.
bool matchElement(const std::string& pat, std::string_view elem) {
  return fnmatch(pat.c_str(), std::string(elem).c_str(), 0) == 0;
}

}  // namespace

std::pair<Glob, platform::Error> Glob::Compile(std::string_view text) {
  Glob g;
  g.text_ = std::string(text);
  if (text.empty()) {
    return {Glob(), platform::Error::New("empty pattern")};
  }
  g.wholePath_ = text.find('/') != std::string_view::npos;
  if (text.back() == '/') {
    return {Glob(), platform::Error::New("ends in /: directories are left out with excludeDir")};
  }
  if (text.front() == '/') {
    text.remove_prefix(1);
  }
  for (std::string_view e : splitElements(text)) {
    if (auto err = checkElement(e)) {
      return {Glob(), err};
    }
    if (e == "**" && !g.elems_.empty() && g.elems_.back() == "**") {
      continue;  // "**/**" spans no more than "**"
    }
    g.elems_.emplace_back(e);
  }
  return {std::move(g), platform::Error()};
}

bool Glob::Match(std::string_view rel) const {
  if (elems_.empty()) {
    return false;
  }
  if (!wholePath_) {
    return elems_[0] == "**" || matchElement(elems_[0], platform::SplitPath(rel).second);
  }
  return matchFrom(0, splitElements(rel), 0);
}

bool Glob::matchFrom(size_t pat, const std::vector<std::string_view>& path, size_t at) const {
  for (; pat < elems_.size(); ++pat, ++at) {
    if (elems_[pat] == "**") {
      if (pat + 1 == elems_.size()) {
        return at < path.size();  // at the end: something inside
      }
      for (size_t k = at; k <= path.size(); ++k) {
        if (matchFrom(pat + 1, path, k)) {
          return true;
        }
      }
      return false;
    }
    if (at == path.size() || !matchElement(elems_[pat], path[at])) {
      return false;
    }
  }
  return at == path.size();
}

}  // namespace frelvo::filter
