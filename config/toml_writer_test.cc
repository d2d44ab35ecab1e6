// The writer: escaped strings that read back, and keys quoted only where they must be.
#include "config/toml_writer.h"

#include <gtest/gtest.h>

#include "config/parse.h"

namespace frelvo::config {
namespace {

// The text written for value under key "k".
std::string written(const std::string& value) {
  return TomlText({{"k", value}});
}

TEST(TomlWriterTest, EscapesStrings) {
  struct Row {
    std::string value;
    std::string want;  // between the quotes
    bool readsBack;
  };
  const Row rows[] = {
      {"plain /path", "plain /path", true},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)", true},
      {"\"q\" \\", R"(\"q\" \\)", true},
      {std::string("\x00\x01\x1b\x1f", 4), R"(\u0000\u0001\u001B\u001F)", true},
      {"\x7f é 中 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\\u007F é 中 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       true},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b",
       false},
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong form
  };
  for (const Row& row : rows) {
    const std::string file = written(row.value);
    EXPECT_EQ(file, "k = \"" + row.want + "\"\n") << ::testing::PrintToString(row.value);
    if (row.readsBack) {
      auto [tbl, err] = ParseConfig(file);
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(tbl["k"].value_or(std::string()), row.value);
    }
  }
}

TEST(TomlWriterTest, KeysBareOnlyWhenTheyCanBe) {
  const std::string text = TomlText({{"", "e"},
                                     {"a b", "s"},
                                     {"a.b", "d"},
                                     {"bare_key-1", std::vector<std::string>{"x", "y\n"}},
                                     {"\xC3\xA9", std::vector<std::string>{}}});
  EXPECT_EQ(text,
            "\"\" = \"e\"\n\"a b\" = \"s\"\n\"a.b\" = \"d\"\nbare_key-1 = [\"x\", \"y\\n\"]\n"
            "\"\xC3\xA9\" = []\n");
  auto [tbl, err] = ParseConfig(text);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(tbl["a.b"].value_or(std::string()), "d");
  EXPECT_EQ(tbl["bare_key-1"][1].value_or(std::string()), "y\n");
}

}  // namespace
}  // namespace frelvo::config
