// Parse errors: the position and wording of each kind, hostile bytes included.
#include "config/parse_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/parse.h"

namespace frelvo::config {
namespace {

std::string parseError(const std::string& content) {
  return ParseConfig(content).second.text();
}

TEST(ParseErrorTest, ParseErrors) {
  struct Row {
    std::string doc;
    std::string want;
  };
  const std::string pair = "Error while parsing key-value pair: ";
  const std::string header = "Error while parsing table header: ";
  const Row rows[] = {
      // A key defined twice: at the second definition's key, named as written.
      {"a = 1\nb = 2\n  a = 3\n", "(3, 3): " + pair + "cannot redefine existing integer 'a'"},
      {"\"x\" = 1\n  \"x\" = 2\n", "(2, 3): " + pair + "cannot redefine existing integer '\"x\"'"},
      {"'x' = 1\n'x' = 2\n", "(2, 1): " + pair + "cannot redefine existing integer ''x''"},
      {"\"a\\\"b\\\\\" = 1\n\"a\\\"b\\\\\"   =   2\n",
       "(2, 1): " + pair + "cannot redefine existing integer '\"a\\\"b\\\\\"'"},
      {"t = {a = 1, \"a\" = 2}\n", "(1, 13): " + pair + "cannot redefine existing integer '\"a\"'"},
      {"a.b = 1\na . b = \"x\"\n", "(2, 1): " + pair + "cannot redefine existing integer 'a . b'"},
      {"é = 1\n",
       "(1, 1): Error while parsing root table: expected keys, tables, whitespace or "
       "comments, saw '\u00e9'"},
      {"a = 1\na.b = 2\n",
       "(2, 1): " + pair + "cannot redefine existing integer as dotted key-value pair"},
      {"[t]\nx = 1\n[ t ]\n", "(3, 3): " + header + "cannot redefine existing table 't'"},
      {"[[a]]\n[a]\n", "(2, 2): " + header + "cannot redefine existing array 'a' as table"},
      {"[\"q\"]\n[\"q\"]\n", "(2, 2): " + header + "cannot redefine existing table '\"q\"'"},
      // An earlier segment of a header clashing, with and without a header after it.
      {"a = 1\n[a.b]\n[c]\n",
       "(2, 2): " + header + "cannot redefine existing integer 'a.b' as table"},
      {"a = 1\n[a.b]", "(2, 2): " + header + "cannot redefine existing integer 'a.b' as table"},
      {"a = 1\n[[a.b]] # c\r\nx = 1\n",
       "(2, 3): " + header + "cannot redefine existing integer 'a.b' as array-of-tables"},
      {"t = {x = 1}\n[t.y]\n",
       "(2, 2): " + header + "cannot insert 't.y' into existing inline table"},
      // Syntax errors as the parser reports them.
      {"x =", "(1, 4): " + pair + "encountered end-of-file"},
      {"x = [1,\n2", "(2, 2): Error while parsing array: encountered end-of-file"},
      {"x = \"\xff\"\n", "(1, 5): Encountered invalid utf-8 sequence"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parseError(row.doc), "While parsing config: " + row.want) << row.doc;
  }
}

TEST(ParseErrorTest, HostileContentFailsWithAPosition) {
  const std::string utf16 = std::string("\xFF\xFEk\0 \0=\0 \0\"\0v\0\"\0\n\0", 18);
  const std::string utf16NoMark = utf16.substr(2);
  std::string garbage;
  for (int i = 0; i < 4096; ++i) {
    garbage.push_back(static_cast<char>((i * 7919) % 256));
  }
  for (const std::string& doc : {utf16, utf16NoMark, garbage, std::string("k = 1\n\0", 7),
                                 std::string("\xC0\xAF = 1"), std::string("k = '\xED\xA0\x80'")}) {
    EXPECT_THAT(parseError(doc),
                ::testing::MatchesRegex(R"(While parsing config: \([0-9]+, [0-9]+\): .+)"))
        << ::testing::PrintToString(doc.substr(0, 16));
  }
}

}  // namespace
}  // namespace frelvo::config
