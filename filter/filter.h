// Which changed files count: the includeFile and excludeFile patterns over
// paths relative to the project directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/glob.h"

namespace frelvo::filter {

// includeFile and excludeFile together. Without include patterns every file
// counts; a file that an exclude pattern matches never counts, whatever the
// include patterns say. The default counts every file.
class FileFilter {
 public:
  FileFilter() = default;
  FileFilter(std::vector<Glob> include, std::vector<Glob> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {}

  // Whether a change of rel (as RelativeName gives it) counts.
  bool Counts(std::string_view rel) const;

  // No patterns at all: every file counts.
  bool Empty() const { return include_.empty() && exclude_.empty(); }

 private:
  std::vector<Glob> include_, exclude_;
};

// The path that the patterns see for name, a change's name as a watch
// reports it ("./main.go", "cmd/x.go", "/home/u/proj/cmd/x.go"): relative to
// projectDir when it lies below it, else relative to wd when it lies below
// that, else absolute. wd is an absolute directory; a relative projectDir
// and name are taken from wd. Purely lexical.
std::string RelativeName(std::string_view name, std::string_view wd, std::string_view projectDir);

}  // namespace frelvo::filter
