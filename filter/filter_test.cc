#include "filter/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frelvo::filter {
namespace {

Glob compile(const std::string& text) {
  auto [g, err] = Glob::Compile(text);
  EXPECT_FALSE(err) << text << ": " << err.text();
  return g;
}

TEST(GlobTest, MatchesBaseNamesPathsAndElements) {
  struct Case {
    std::string pattern, rel;
    bool want;
  } cases[] = {
      // Without "/": the base name, at any depth.
      {"*.go", "main.go", true},
      {"*.go", "cmd/app/main.go", true},
      {"*.go", "main.go.swp", false},
      {"*.go", "go/notes.txt", false},
      {"*_test.go", "pkg/x_test.go", true},
      {"*_test.go", "pkg/x.go", false},
      {"*.swp", ".main.go.swp", true},  // "*" takes a leading dot
      {".*.sw?", "cmd/.main.go.swx", true},
      {"go.mod", "go.mod", true},
      {"go.mod", "sub/go.mod", true},
      {"go.mod", "go.mod.bak", false},
      // With "/": the whole relative path; "*" and "?" stay in one element.
      {"cmd/*.go", "cmd/main.go", true},
      {"cmd/*.go", "cmd/app/main.go", false},
      {"cmd/*.go", "x/cmd/main.go", false},
      {"*/main.go", "cmd/main.go", true},
      {"*/main.go", "main.go", false},
      {"c?d/m*", "cmd/main.go", true},
      {"c?d/m*", "cd/main.go", false},
      {"/main.go", "main.go", true},  // a leading "/" anchors a name at the top
      {"/main.go", "cmd/main.go", false},
      // "**" spans elements, none included; at the end, at least one.
      {"**/*.go", "main.go", true},
      {"**/*.go", "a/b/c/main.go", true},
      {"cmd/**/main.go", "cmd/main.go", true},
      {"cmd/**/main.go", "cmd/a/b/main.go", true},
      {"cmd/**/main.go", "x/cmd/a/main.go", false},
      {"gen/**", "gen/a.go", true},
      {"gen/**", "gen/x/y/a.go", true},
      {"gen/**", "gen", false},
      {"gen/**", "other/gen/a.go", false},
      {"**/testdata/**", "testdata/in.txt", true},
      {"**/testdata/**", "a/testdata/b/in.txt", true},
      {"**/testdata/**", "a/testdata", false},
      {"a/**/**/b", "a/b", true},
      {"**", "anything/at/all", true},
      // Classes, negated classes, named classes, escapes.
      {"*.[ch]", "x/y.c", true},
      {"*.[ch]", "y.o", false},
      {"*.[!ch]", "y.o", true},
      {"*.[!ch]", "y.h", false},
      {"file[0-9].txt", "file7.txt", true},
      {"file[0-9].txt", "filex.txt", false},
      {"[[:upper:]]*.md", "README.md", true},
      {"[[:upper:]]*.md", "readme.md", false},
      {"[]]x", "]x", true},
      {"\\*.go", "*.go", true},
      {"\\*.go", "a.go", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compile(c.pattern).Match(c.rel), c.want) << c.pattern << " against " << c.rel;
  }
}

TEST(GlobTest, BadPatternsAreRefused) {
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"", "empty pattern"},
      {"*.[ch", "unterminated ["},
      {"cmd/[a/b]", "unterminated ["},  // a class never holds "/"
      {"[[:alfa:]]x", "unknown class [:alfa:]"},
      {"[[:alpha:]x", "unterminated ["},
      {"x\\", "\\ at the end"},
      {"gen/", "ends in /: directories are left out with excludeDir"},
      {"a//b", "empty element"},
      {"./main.go", "element . or .."},
      {"../x.go", "element . or .."},
  };
  for (const auto& c : cases) {
    auto [g, err] = Glob::Compile(c.pattern);
    EXPECT_EQ(err.text(), c.want) << c.pattern;
  }
}

TEST(FileFilterTest, ExcludeWinsOverIncludeAndNoIncludeCountsAll) {
  auto globs = [](std::vector<std::string> texts) {
    std::vector<Glob> out;
    for (const auto& t : texts) {
      out.push_back(compile(t));
    }
    return out;
  };
  const FileFilter none;
  const FileFilter include(globs({"*.go", "go.mod", "*.tmpl"}), {});
  const FileFilter exclude({}, globs({"*_test.go", ".*.swp", "logs/**"}));
  const FileFilter both(globs({"*.go", "go.mod"}), globs({"*_test.go"}));
  struct Case {
    const FileFilter* filter;
    std::string what, rel;
    bool want;
  } cases[] = {
      {&none, "none", "app.log", true},
      {&include, "include", "cmd/main.go", true},
      {&include, "include", "web/page.tmpl", true},
      {&include, "include", "app.log", false},
      {&exclude, "exclude", "app.log", true},
      {&exclude, "exclude", ".main.go.swp", false},
      {&exclude, "exclude", "logs/today/app.log", false},
      {&both, "both", "main.go", true},
      {&both, "both", "main_test.go", false},
      {&both, "both", "go.mod", true},
      {&both, "both", "go.sum", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter->Counts(c.rel), c.want) << c.what << ": " << c.rel;
  }
  EXPECT_TRUE(none.Empty());
  EXPECT_FALSE(exclude.Empty());
}

TEST(RelativeNameTest, BelowTheProjectElseBelowTheWorkingDirectoryElseAbsolute) {
  struct Case {
    std::string name, wd, projectDir, want;
  } cases[] = {
      {"./main.go", "/p", "/p", "main.go"},
      {"sub/x.go", "/p", "/p", "sub/x.go"},
      {"/p/sub/x.go", "/p", "/p", "sub/x.go"},
      {"/p/sub/x.go", "/p", ".", "sub/x.go"},
      {"/p/app/cmd/x.go", "/p", "app", "cmd/x.go"},
      {"./notes.txt", "/p", "/p/app", "notes.txt"},  // the working directory, outside the project
      {"/q/x.go", "/p", "/p", "/q/x.go"},            // outside both
      {"/p2/x.go", "/p", "/p", "/p2/x.go"},          // a name that only begins like the project
      {"./a/../b.go", "/p/", "/p/./", "b.go"},       // cleaned
      {"/etc/x.conf", "/", "/", "etc/x.conf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelativeName(c.name, c.wd, c.projectDir), c.want)
        << c.name << " in " << c.wd << " with " << c.projectDir;
  }
}

}  // namespace
}  // namespace frelvo::filter
