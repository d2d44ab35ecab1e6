// Which envFile faults end the tool and which are only logged.
#include "watch/env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"

namespace frelvo::watch {
namespace {

using testing::InChild;
using testing::MaskTimes;
using testing::TempDir;

// Follows the error on standard error when the tool ends; the test compares the whole text, so a
// change of wording there must be made here too.
constexpr char kHint[] =
    "\nyou need run command \"frelvo initconf\" to initialize the configuration first!\n";

TEST(LoadEnvFileTest, ReadsThatWouldNotEndOrWouldBlockEndTheTool) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  // 1048577 bytes, one more than the 1 MiB limit.
  dir.Write("big", std::string((1 << 20) + 1, 'x'));
  struct Case {
    std::string path;
    std::string reason;
  };
  // Nothing opens the FIFO for writing, so a plain blocking open would hang the child.
  for (const Case& c :
       {Case{dir / "fifo", "not a regular file"}, Case{"/dev/zero", "not a regular file"},
        Case{dir / "dir", "not a regular file"}, Case{dir / "big", "larger than 1 MiB"}}) {
    SCOPED_TRACE(c.path);
    // A child takes the exit, since the fatal path ends the whole process.
    testing::ChildOutcome got = InChild([&] { (void)LoadEnvFile({".env", c.path}); });
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(MaskTimes(got.err), "TS ReadConfig failed: read " + c.path + ": " + c.reason + kHint);
    EXPECT_EQ(got.out, "");
  }
}

// The full file holds 2 + 1048573 + 1 = 1048576 bytes.
TEST(LoadEnvFileTest, MissingOrFullSizedFilesDoNotEndTheTool) {
  TempDir dir;
  // Exactly at the limit: read, its one line parsed.
  dir.Write("full", "A=" + std::string((1 << 20) - 3, 'x') + "\n");
  testing::ChildOutcome got = InChild([&] {
    run::EnvVars vars = LoadEnvFile({".env", dir / "full"});
    // Status 2 tells a wrong parse from the fatal path's 1.
    if (vars.size() != 1 || vars[0].first != "A") {
      _exit(2);
    }
  });
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");

  got = InChild([&] { (void)LoadEnvFile({".env", dir / "missing"}); });
  EXPECT_EQ(got.status, 0);
  // The line shows the configured name, not the path that was tried.
  EXPECT_EQ(MaskTimes(got.err), "TS envFile .env not found\n");
}

}  // namespace
}  // namespace frelvo::watch
