// The file filter and the relative names it matches.
#include "filter/filter.h"

#include "platform/path.h"

namespace frelvo::filter {

namespace {

std::string absolute(std::string_view path, std::string_view wd) {
  return !path.empty() && path[0] == '/' ? platform::Clean(path) : platform::Join(wd, path);
}

// path below dir (both cleaned and absolute), relative to it; false when it is not below.
bool below(const std::string& path, const std::string& dir, std::string& rel) {
  if (!platform::IsBelow(path, dir)) {
    return false;
  }
  rel = path.substr(dir == "/" ? 1 : dir.size() + 1);
  return true;
}

}  // namespace

bool FileFilter::Counts(std::string_view rel) const {
  for (const Glob& g : exclude_) {
    if (g.Match(rel)) {
      return false;
    }
  }
  if (include_.empty()) {
    return true;
  }
  for (const Glob& g : include_) {
    if (g.Match(rel)) {
      return true;
    }
  }
  return false;
}

std::string RelativeName(std::string_view name, std::string_view wd, std::string_view projectDir) {
  std::string path = absolute(name, wd);
  std::string rel;
  if (below(path, absolute(projectDir, wd), rel) || below(path, platform::Clean(wd), rel)) {
    return rel;
  }
  return path;
}

}  // namespace frelvo::filter
