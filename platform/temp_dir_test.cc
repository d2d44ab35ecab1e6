// The tool's own temporary directory: what builds leave is cleared.
#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/files.h"

namespace frelvo::platform {
namespace {

using frelvo::testing::TempDir;

// Makes a work directory with a file in it, as a build that was ended leaves.
void leaveWork(const std::string& own, int i) {
  const std::string work = own + "/go-build" + std::to_string(i);
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0) << work;
  ASSERT_EQ(mkdir((work + "/b001").c_str(), 0700), 0) << work;
  frelvo::testing::WriteFile(work + "/b001/x.o", "x");
}

// What a build leaves is cleared, whether it comes long after the directory
// was last seen empty or right after (within one clock tick, where a coarse
// ctime would stay as it was).
TEST(TempDirTest, ClearingRemovesWhatCameSinceTheLastClearing) {
  TempDir base;
  ASSERT_EQ(setenv("TMPDIR", base.path().c_str(), 1), 0);
  MakeOwnTempDir();
  const std::string own = OwnTempDir();
  ASSERT_TRUE(own.starts_with(base.path() + "/frelvo-")) << own;
  for (int i = 0; i < 40; ++i) {
    ClearOwnTempDir();
    if (i % 2 == 0) {
      // Long enough that the next clearing sees the directory as known empty.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ClearOwnTempDir();
    }
    leaveWork(own, i);
    ClearOwnTempDir();
    ASSERT_TRUE(std::filesystem::is_empty(own)) << "round " << i;
  }
  RemoveOwnTempDir();
  EXPECT_FALSE(std::filesystem::exists(own));
}

}  // namespace
}  // namespace frelvo::platform
