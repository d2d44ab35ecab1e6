// Tests of the bounded build output: what is kept of each size, in any chunking.
#include "run/capped_output.h"

#include <gtest/gtest.h>

#include <string>

namespace frelvo::run {
namespace {

std::string numbered(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += static_cast<char>('a' + i % 26);
  }
  return s;
}

TEST(CappedOutputTest, KeepsBothEndsAndCountsTheMiddle) {
  const size_t limit = 10;
  struct Case {
    size_t total;
    std::string want;  // "" for the whole text
  } cases[] = {
      {0, ""},
      {10, ""},
      {20, ""},  // twice the limit still whole
      {21, "abcdefghij\n[frelvo: 1 bytes of output left out]\nlmnopqrstu"},
      {35, "abcdefghij\n[frelvo: 15 bytes of output left out]\nzabcdefghi"},
  };
  for (const auto& c : cases) {
    const std::string text = numbered(c.total);
    const std::string want = c.want.empty() ? text : c.want;
    for (size_t chunk : {1, 3, 7, 64}) {
      CappedOutput out(limit);
      for (size_t at = 0; at < text.size(); at += chunk) {
        out.Append(std::string_view(text).substr(at, chunk));
      }
      EXPECT_EQ(out.Take(), want) << c.total << " bytes in chunks of " << chunk;
    }
  }
}

// However much is appended, what is kept is the two ends and the count.
TEST(CappedOutputTest, AnEndlessStreamKeepsItsTwoEnds) {
  CappedOutput out(1024);
  const std::string chunk(4096, 'y');
  for (int i = 0; i < 10000; ++i) {
    out.Append(chunk);
  }
  const std::string taken = out.Take();
  EXPECT_EQ(taken, std::string(1024, 'y') + "\n[frelvo: 40957952 bytes of output left out]\n" +
                       std::string(1024, 'y'));
}

}  // namespace
}  // namespace frelvo::run
