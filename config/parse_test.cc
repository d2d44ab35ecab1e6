// Parsing: byte-order marks, which keys are lower-cased, and reuse of the last parse.
#include "config/parse.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace frelvo::config {
namespace {

TEST(ParseTest, ByteOrderMarks) {
  struct Row {
    std::string prefix;
    bool parses;
  };
  const Row rows[] = {
      {"", true},
      {"\xEF\xBB\xBF", true},
      {"\xFE\xFF", true},
      {"\xFF\xFE", true},
      {std::string("\x00\x00\xFE\xFF", 4), true},
      {std::string("\xFF\xFE\x00\x00", 4), true},  // all four bytes, not the UTF-16 mark
      {"\xEF\xBB", false},
      {std::string("\x00\xFE\xFF", 3), false},
  };
  for (const Row& row : rows) {
    auto [tbl, err] = ParseConfig(row.prefix + "k = \"v\"\n");
    EXPECT_EQ(!err, row.parses) << ::testing::PrintToString(row.prefix) << err.text();
    if (!err) {
      EXPECT_EQ(tbl["k"].value_or(std::string()), "v");
    }
  }
  // Short contents: the mark alone is an empty document, a lone "\xFF" is not UTF-8.
  EXPECT_FALSE(ParseConfig("\xFF\xFE").second);
  EXPECT_FALSE(ParseConfig("\xEF\xBB\xBF").second);
  EXPECT_TRUE(ParseConfig("\xFF").second);
}

TEST(ParseTest, KeysLowerCasedInNestedTablesButNotInsideArrays) {
  auto [tbl, err] = ParseConfig(
      "[Tool.Sub]\nKey = 1\n[[Jobs]]\nName = \"a\"\n[Inline]\nT = { Deep = { X = 1 } }\n"
      "Arr = [{ Y = 2 }]\n");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(tbl.at_path("tool.sub.key").is_integer());
  EXPECT_TRUE(tbl.at_path("inline.t.deep.x").is_integer());
  EXPECT_TRUE(tbl.at_path("jobs[0].Name").is_string());
  EXPECT_FALSE(tbl.at_path("jobs[0].name"));
  EXPECT_TRUE(tbl.at_path("inline.arr[0].Y").is_integer());
}

TEST(LastParseTest, IdenticalBytesReuseTheLastGoodParse) {
  LastParse last;
  auto [first, err] = last.Parse("a = 1\n");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(last.Parse("a = 1\n").first, first);
  // A failed parse neither replaces the last good one nor is remembered.
  EXPECT_EQ(last.Parse("a = [\n").first, nullptr);
  EXPECT_TRUE(last.Parse("a = [\n").second);
  EXPECT_EQ(last.Parse("a = 1\n").first, first);
  // Other bytes, even of the same meaning, are parsed anew and then reused.
  auto [other, otherErr] = last.Parse("a = 1 \n");
  ASSERT_FALSE(otherErr);
  EXPECT_NE(other, first);
  EXPECT_EQ((*other)["a"].value_or(0), 1);
  EXPECT_EQ(last.Parse("a = 1 \n").first, other);
  EXPECT_NE(last.Parse("a = 1\n").first, first);
  // Instances share nothing.
  EXPECT_NE(LastParse().Parse("a = 1 \n").first, other);
}

TEST(LastParseTest, ThreadsParseAtOnce) {
  LastParse last;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&last, t] {
      for (int i = 0; i < 200; ++i) {
        const int value = (t + i) % 3;
        auto [values, err] = last.Parse("k = " + std::to_string(value) + "\n");
        ASSERT_FALSE(err) << err.text();
        ASSERT_EQ((*values)["k"].value_or(-1), value);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

}  // namespace
}  // namespace frelvo::config
