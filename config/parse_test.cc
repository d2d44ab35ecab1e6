// Parsing: byte-order marks and which keys are lower-cased.
#include "config/parse.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace frelvo::config
