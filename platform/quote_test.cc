// Quoting: double-quoted, single-rune and backquoted forms, as Go prints them.
#include "platform/quote.h"

#include <gtest/gtest.h>

namespace frelvo::platform {
namespace {

TEST(QuoteTest, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"run", R"("run")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},  // printable non-ASCII as is
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                       // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte-order mark (format character)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // tag character, non-printable beyond the BMP
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is a symbol
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD prints as itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << Quote(c.in);
  }
}

TEST(QuoteTest, RuneForm) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x01), R"('\x01')");
  EXPECT_EQ(QuoteRune(0xE9), "'\xc3\xa9'");
  EXPECT_EQ(QuoteRune(0x80), R"('\u0080')");
}

TEST(QuoteTest, Backquoted) {
  EXPECT_EQ(QuoteBackquoted("foo"), "`foo`");
  EXPECT_EQ(QuoteBackquoted("a\tb"), "`a\tb`");
  EXPECT_EQ(QuoteBackquoted("\xc3\xa9"), "`\xc3\xa9`");
  EXPECT_EQ(QuoteBackquoted("a`b"), R"("a`b")");
  EXPECT_EQ(QuoteBackquoted("a\nb"), R"("a\nb")");
  EXPECT_EQ(QuoteBackquoted("\xff"), R"("\xff")");
  EXPECT_EQ(QuoteBackquoted("\xef\xbb\xbf"), R"("\ufeff")");
}

// Names reach the terminal unchanged unless they could forge a line or
// drive it: then in the quoted form.
TEST(SafeNameTest, OnlyNamesThatAreNotPlainTextAreQuoted) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"./main.go", "./main.go"},
      {"/p/a b/ü 名前.go", "/p/a b/ü 名前.go"},
      {"\xef\xbf\xbd.go", "\xef\xbf\xbd.go"},  // U+FFFD itself is text
      {"", ""},
      {"./a\n2024/03/05 14:07:09 modified file: ./x",
       "\"./a\\n2024/03/05 14:07:09 modified file: ./x\""},
      {"./\x1b]0;title\x07", "\"./\\x1b]0;title\\a\""},
      {"./\x1b[2J", "\"./\\x1b[2J\""},
      {"./x\xff.go", "\"./x\\xff.go\""},
      {"./tab\there", "\"./tab\\there\""},
      {"./\xc2\x85next", "\"./\\u0085next\""},              // a C1 control
      {"./\xe2\x80\xaereversed", "\"./\\u202ereversed\""},  // a bidi override
      {"./quote\"d", "./quote\"d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeName(c.name), c.want) << Quote(c.name);
  }
}

}  // namespace
}  // namespace frelvo::platform
