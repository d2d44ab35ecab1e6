#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

TEST(CliTest, BinaryRuns) {
  EXPECT_EQ(RunFrelvo({}).status, 0);
}

}  // namespace
}  // namespace frelvo::e2e
