// Files: whole reads and their errors, exclusive creation, and removal of a file left incomplete.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/log.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"

namespace frelvo::platform {
namespace {

using frelvo::testing::TempDir;

TEST(FileTest, ReadsWholeFilesAndNamesTheFailedStep) {
  TempDir dir;
  const std::string big(200 * 1024 + 7, 'x');  // more than one read's buffer
  dir.Write("big", big);
  EXPECT_EQ(ReadFile(dir / "big").first, big);
  EXPECT_FALSE(ReadFile(dir / "big").second);
  EXPECT_EQ(ReadFile(dir / "missing").second.text(),
            "open " + dir.path() + "/missing: no such file or directory");
  EXPECT_EQ(ReadFile(dir.path()).second.text(), "read " + dir.path() + ": is a directory");
}

// Up to the limit, and only a regular file (a link to one counts as one).
TEST(FileTest, RegularFileReadsStopAtTheLimit) {
  TempDir dir;
  dir.Write("eight", "12345678");
  dir.Write("nine", "123456789");
  ASSERT_EQ(symlink((dir / "eight").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  struct Case {
    std::string name, want, err;
  } cases[] = {
      {"eight", "12345678", ""},
      {"link", "12345678", ""},
      {"nine", "", "read " + (dir / "nine") + ": larger than 8 bytes"},
      {"dir", "", "read " + (dir / "dir") + ": not a regular file"},
      {"gone", "", "open " + (dir / "gone") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto [content, err] = ReadRegularFile(dir / c.name, 8);
    EXPECT_EQ(content, c.want) << c.name;
    EXPECT_EQ(err.text(), c.err) << c.name;
  }
}

TEST(FileTest, CreatesOnlyANewName) {
  TempDir dir;
  CreateResult made = CreateFile(dir / "new", "data\n");
  EXPECT_FALSE(made.err) << made.err.text();
  EXPECT_EQ(ReadFile(dir / "new").first, "data\n");
  dir.Write("old", "mine");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"old", "dangling", "new"}) {
    CreateResult res = CreateFile(dir / name, "other");
    EXPECT_TRUE(res.nameTaken) << name;
    EXPECT_EQ(res.err.text(), "open " + (dir / name) + ": file exists");
  }
  EXPECT_EQ(ReadFile(dir / "old").first, "mine");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  CreateResult noDir = CreateFile(dir / "no/such", "x");
  EXPECT_FALSE(noDir.nameTaken);
  EXPECT_EQ(noDir.err.text(), "open " + dir.path() + "/no/such: no such file or directory");
}

TEST(FileTest, IncompleteFileIsRemoved) {
  TempDir dir;
  const std::string path = dir / "cut";
  // A file size limit makes the write fail part-way, as a full disk would.
  testing::ChildOutcome child = testing::InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limit = {16, old.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(2);
    }
    CreateResult res = CreateFile(path, std::string(64, 'x'));
    setrlimit(RLIMIT_FSIZE, &old);  // the captured output is a file too
    WriteAll(STDOUT_FILENO, res.err.text() + (res.nameTaken ? " (taken)" : ""));
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "write " + path + ": file too large");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace frelvo::platform
