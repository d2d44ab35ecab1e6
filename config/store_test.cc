// The store: value conversions, key case, candidate order, byte-order marks, errors, the writer.
#include "config/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/test_util.h"
#include "platform/log.h"

namespace frelvo::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::TempDir;

// A store set up as the accessor sets it up, over dir.
Store storeFor(const std::string& dir) {
  Store store;
  store.SetConfigName(".frelvo");
  store.SetConfigType("toml");
  store.AddConfigPath(dir);
  return store;
}

// Reads content as .frelvo.toml and returns the store, failing the test on a read error.
Store readDoc(const std::string& content) {
  TempDir dir;
  dir.Write(".frelvo.toml", content);
  Store store = storeFor(dir.path());
  platform::Error err = store.ReadInConfig();
  EXPECT_FALSE(err) << err.text() << "\nfor document:\n" << content;
  return store;
}

std::string parseError(const std::string& content) {
  return ParseConfig(content).second.text();
}

TEST(StoreTest, StringConversions) {
  struct Row {
    const char* value;  // as written after "k = "; nullptr: no such key
    const char* want;
  };
  const Row rows[] = {
      {nullptr, ""},
      {R"("go build -o tmp/tmp_bin")", "go build -o tmp/tmp_bin"},
      {R"("tab\there\u00e9\"q\"\\")", "tab\there\u00e9\"q\"\\"},
      {R"('C:\no\escapes')", R"(C:\no\escapes)"},
      {"\"\"\"\nfirst\nsecond\"\"\"", "first\nsecond"},
      {"42", "42"},
      {"-17", "-17"},
      {"0x1F", "31"},
      {"9_223_372_036_854_775_807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5e3", "1500"},
      {"0.1", "0.1"},
      {"-2.5", "-2.5"},
      {"1e-7", "0.0000001"},
      {"3.0", "3"},
      {"-0.0", "-0"},
      {"1e21", "1000000000000000000000"},
      {"1e23", "100000000000000000000000"},  // shortest digits, not the exact binary value
      {"123.456e-300",
       "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000123456"},
      {"5e-324",
       "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000005"},
      {"inf", "+Inf"},
      {"+inf", "+Inf"},
      {"-inf", "-Inf"},
      {"nan", "NaN"},
      {"-nan", "NaN"},
      {"true", "true"},
      {"false", "false"},
      {"1979-05-27", "1979-05-27"},
      {"0001-02-03", "0001-02-03"},
      {"07:32:00", "07:32:00"},
      {"07:32:00.5", "07:32:00.500000000"},
      {"23:59:59.123456789", "23:59:59.123456789"},
      {"1979-05-27T07:32:00", "1979-05-27T07:32:00"},
      {"1979-05-27 07:32:00.000001", "1979-05-27T07:32:00.000001000"},
      {"1979-05-27T07:32:00Z", "1979-05-27 07:32:00 +0000 UTC"},
      {"1979-05-27t07:32:00z", "1979-05-27 07:32:00 +0000 UTC"},
      {"1979-05-27T07:32:00+00:00", "1979-05-27 07:32:00 +0000 UTC"},
      {"1979-05-27T07:32:00-00:00", "1979-05-27 07:32:00 +0000 UTC"},
      {"1979-05-27T00:32:00.999999-07:00", "1979-05-27 00:32:00.999999 -0700 -0700"},
      {"1979-05-27 00:32:00.5+05:30", "1979-05-27 00:32:00.5 +0530 +0530"},
      {"1979-05-27T00:32:00.100000000+14:00", "1979-05-27 00:32:00.1 +1400 +1400"},
      {R"(["make"])", ""},
      {"[]", ""},
      {"{ a = 1 }", ""},
  };
  for (const Row& row : rows) {
    std::string doc = row.value == nullptr ? "other = 1\n" : std::string("k = ") + row.value + "\n";
    EXPECT_EQ(readDoc(doc).GetString("k"), row.want) << doc;
  }
  // A table from a header is a table too.
  EXPECT_EQ(readDoc("[k]\nx = 1\n").GetString("k"), "");
}

TEST(StoreTest, ListConversions) {
  struct Row {
    const char* value;  // nullptr: no such key
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {nullptr, {}},
      {"[]", {}},
      {R"([".git", "tmp"])", {".git", "tmp"}},
      {R"(["a", 1, true, 1.5e3, -inf, 1979-05-27, 07:32:00, [1], {x = 1}, ""])",
       {"a", "1", "true", "1500", "-Inf", "1979-05-27", "07:32:00", "", "", ""}},
      {R"("tmp  vendor")", {"tmp", "vendor"}},
      {R"("")", {}},
      {R"("   ")", {}},
      {R"(" \t\n lead and trail \r\f\u000b")", {"lead", "and", "trail"}},
      // Latin-1 and Unicode separators split; zero-width space and U+180E do not.
      {R"("a\u0085b\u00a0c\u3000d\u2028e\u2029f\u2003g")", {"a", "b", "c", "d", "e", "f", "g"}},
      {R"("a\u200bb\u180ec")", {"a\u200bb\u180ec"}},
      {"7", {"7"}},
      {"0.25", {"0.25"}},
      {"false", {"false"}},
      {"1979-05-27T07:32:00Z", {"1979-05-27 07:32:00 +0000 UTC"}},
      {"{ a = 1 }", {}},
  };
  for (const Row& row : rows) {
    std::string doc = row.value == nullptr ? "other = 1\n" : std::string("k = ") + row.value + "\n";
    EXPECT_EQ(readDoc(doc).GetStringSlice("k"), row.want) << doc;
  }
}

TEST(StoreTest, KeysMatchWithoutCaseAtTopLevelOnly) {
  for (const char* doc : {"BuildCmd = \"make\"\n", "buildcmd = \"make\"\n", "BUILDCMD = \"make\"\n",
                          "\"buildCmd\" = \"make\"\n"}) {
    EXPECT_EQ(readDoc(doc).GetString("buildCmd"), "make") << doc;
  }
  EXPECT_EQ(readDoc("\"ÉTÉ\" = \"summer\"\n").GetString("été"), "summer");
  EXPECT_EQ(readDoc("[tool]\nbuildCmd = \"make\"\n").GetString("buildCmd"), "");
  EXPECT_EQ(readDoc("tool.buildCmd = \"make\"\n").GetString("buildCmd"), "");
  EXPECT_EQ(readDoc("\"tool.buildcmd\" = \"make\"\n").GetString("tool.buildCmd"), "make");
}

TEST(StoreTest, KeysDifferingOnlyInCaseTakeTheLaterOne) {
  EXPECT_EQ(readDoc("BuildCmd = \"first\"\nbuildcmd = \"second\"\n").GetString("buildCmd"),
            "second");
  EXPECT_EQ(readDoc("buildcmd = \"first\"\nBuildCmd = \"second\"\n").GetString("buildCmd"),
            "second");
  EXPECT_EQ(readDoc("X = 1\n[x]\ny = 2\n").GetString("x"), "");
}

TEST(StoreTest, KeysLowerCasedInNestedTablesButNotInsideArrays) {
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

TEST(StoreTest, CandidatesInOrder) {
  const std::vector<std::string> order = {".frelvo.json", ".frelvo.toml",       ".frelvo.yaml",
                                          ".frelvo.yml",  ".frelvo.properties", ".frelvo.props",
                                          ".frelvo.prop", ".frelvo.hcl",        ".frelvo.dotenv",
                                          ".frelvo.env",  ".frelvo.ini",        ".frelvo"};
  TempDir dir;
  for (const std::string& name : order) {
    dir.Write(name, "buildCmd = \"" + name + "\"\n");
  }
  // Unrelated names are never candidates.
  dir.Write(".frelvo.TOML", "buildCmd = \"upper\"\n");
  dir.Write("frelvo.toml", "buildCmd = \"no dot\"\n");
  for (const std::string& name : order) {
    Store store = storeFor(dir.path());
    ASSERT_FALSE(store.ReadInConfig());
    EXPECT_EQ(store.GetString("buildCmd"), name);
    std::filesystem::remove(dir / name);
  }
  EXPECT_EQ(storeFor(dir.path()).ReadInConfig().text(),
            "Config File \".frelvo\" Not Found in \"[" + dir.path() + "]\"");
}

TEST(StoreTest, BareNameNeedsAType) {
  TempDir dir;
  dir.Write(".frelvo", "buildCmd = \"bare\"\n");
  Store store;
  store.SetConfigName(".frelvo");
  store.AddConfigPath(dir.path());
  EXPECT_EQ(store.ReadInConfig().text(),
            "Config File \".frelvo\" Not Found in \"[" + dir.path() + "]\"");
}

TEST(StoreTest, CandidateExistsUnlessDirectoryOrDangling) {
  TempDir dir, elsewhere;
  elsewhere.Write("real.toml", "buildCmd = \"through link\"\n");
  std::filesystem::create_directory(dir / ".frelvo.json");
  std::filesystem::create_symlink(dir / "missing", dir / ".frelvo.toml");
  std::filesystem::create_symlink(elsewhere / "real.toml", dir / ".frelvo.yaml");
  dir.Write(".frelvo.yml", "buildCmd = \"yml\"\n");
  Store store = storeFor(dir.path());
  ASSERT_FALSE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("buildCmd"), "through link");
}

TEST(StoreTest, JsonCandidateIsParsedAsToml) {
  TempDir dir;
  dir.Write(".frelvo.json", "{\"buildCmd\": \"make\"}\n");
  dir.Write(".frelvo.toml", "buildCmd = \"make\"\n");
  EXPECT_THAT(storeFor(dir.path()).ReadInConfig().text(),
              ::testing::StartsWith("While parsing config: (1, 1): "));
}

TEST(StoreTest, SearchListIsAbsoluteCleanAndWithoutDuplicates) {
  TempDir dir;
  Store store;
  store.SetConfigName(".frelvo");
  store.SetConfigType("toml");
  store.AddConfigPath(dir.path() + "//sub/../");
  store.AddConfigPath(dir.path());
  store.AddConfigPath("/");
  EXPECT_EQ(store.ReadInConfig().text(),
            "Config File \".frelvo\" Not Found in \"[" + dir.path() + " /]\"");
}

TEST(StoreTest, NotFoundQuotesNameAndList) {
  TempDir base;
  const std::string odd = base / "say \"hi\"\t\\";
  std::filesystem::create_directory(odd);
  Store store = storeFor(odd);
  EXPECT_EQ(store.ReadInConfig().text(),
            "Config File \".frelvo\" Not Found in \"[" + base.path() + "/say \\\"hi\\\"\\t\\\\]\"");
}

TEST(StoreTest, ByteOrderMarks) {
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

TEST(StoreTest, ParseErrors) {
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

TEST(StoreTest, HostileContentFailsWithAPosition) {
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

std::string repeat(const std::string& s, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += (i == 0 ? "" : sep) + s;
  }
  return out;
}

TEST(StoreTest, DeepNesting) {
  const std::string depth = "exceeded maximum nesting depth of 1000";
  // Dotted keys and headers nest without the parser's own limit.
  EXPECT_FALSE(ParseConfig(repeat("a", 1000, ".") + " = 1\n").second);
  EXPECT_EQ(parseError(repeat("a", 1001, ".") + " = 1\n"),
            "While parsing config: (1, 2001): " + depth);
  EXPECT_EQ(parseError("x = 1\n[" + repeat("a", 200000, " . ") + "]\n"),
            "While parsing config: (2, 4002): " + depth);
  EXPECT_EQ(parseError("[" + repeat("a", 600, ".") + "]\n" + repeat("b", 401, ".") + " = 1\n"),
            "While parsing config: (2, 801): " + depth);
  // Inline tables nest only 256 values deep, but dotted keys inside each of them add up.
  EXPECT_EQ(parseError("t = " + repeat("{" + repeat("k", 10, ".") + " = ", 200) + "1" +
                       repeat("}", 200) + "\n"),
            "While parsing config: (1, 2092): " + depth);
  EXPECT_THAT(
      parseError("x = " + repeat("[", 300) + "\n"),
      ::testing::EndsWith("exceeded maximum nested value depth of 256 (TOML_MAX_NESTED_VALUES)"));
  // Dots and brackets inside strings and values do not count.
  std::string wide = "x = [" + repeat("1.5", 5000, ", ") + "]\ns = \"" + repeat("[{a.", 5000) +
                     "\"\nm = '''" + repeat("a.b.", 3000) + "'''\n";
  EXPECT_FALSE(ParseConfig(wide).second) << parseError(wide).substr(0, 200);
}

TEST(StoreTest, LargeFileReads) {
  TempDir dir;
  const std::string big(8 << 20, 'x');
  dir.Write(".frelvo.toml", "# " + big + "\nbuildCmd = \"" + big + "\"\n");
  Store store = storeFor(dir.path());
  ASSERT_FALSE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("buildCmd").size(), big.size());
}

TEST(StoreTest, EveryReadReplacesTheValues) {
  TempDir dir;
  dir.Write(".frelvo.toml", "a = 1\nb = 2\n");
  Store store = storeFor(dir.path());
  ASSERT_FALSE(store.ReadInConfig());
  dir.Write(".frelvo.toml", "a = 3\n");
  ASSERT_FALSE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("a"), "3");
  EXPECT_EQ(store.GetString("b"), "");
  // Same size, then the earlier bytes again: each read gives what the file holds now.
  dir.Write(".frelvo.toml", "a = 4\n");
  ASSERT_FALSE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("a"), "4");
  dir.Write(".frelvo.toml", "a = 3\n");
  ASSERT_FALSE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("a"), "3");
  dir.Write(".frelvo.toml", "a = [\n");
  EXPECT_TRUE(store.ReadInConfig());
}

TEST(StoreTest, ReadErrorsNameOperationAndPath) {
  TempDir dir;
  // The kernel refuses to read the unmapped first page of a process's memory.
  std::filesystem::create_symlink("/proc/self/mem", dir / ".frelvo.toml");
  EXPECT_EQ(storeFor(dir.path()).ReadInConfig().text(),
            "read " + dir.path() + "/.frelvo.toml: input/output error");

  TempDir locked;
  locked.Write(".frelvo.toml", "a = 1\n");
  chmod(locked.path().c_str(), 0755);
  chmod((locked / ".frelvo.toml").c_str(), 0);
  testing::Outcome child = testing::InChild([&] {
    // Root opens anything; an ordinary user does not.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(2);
    }
    std::string text = storeFor(locked.path()).ReadInConfig().text();
    platform::WriteAll(STDOUT_FILENO, text);
  });
  if (child.status == 2) {
    GTEST_SKIP() << "cannot switch to an unprivileged user here";
  }
  EXPECT_EQ(child.out, "open " + locked.path() + "/.frelvo.toml: permission denied");
}

// Writes value under key "k" in a fresh directory and returns the file.
std::string written(const std::string& value) {
  TempDir dir;
  Store store = storeFor(dir.path());
  store.Set("k", value);
  Store::WriteResult res = store.SafeWriteConfig();
  EXPECT_FALSE(res.err) << res.err.text();
  return ReadFile(dir / ".frelvo.toml");
}

TEST(StoreTest, WriterEscapesStrings) {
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

TEST(StoreTest, WriterSortsKeysAndWritesLists) {
  TempDir dir;
  Store store = storeFor(dir.path());
  store.Set("runCmd", "r");
  store.Set("excludeDir", std::vector<std::string>{".git", "a\"b"});
  store.Set("empty", std::vector<std::string>{});
  store.Set("BuildCmd", "first");
  store.Set("buildcmd", "b");
  store.Set("Zed", "z");
  ASSERT_FALSE(store.SafeWriteConfig().err);
  EXPECT_EQ(ReadFile(dir / ".frelvo.toml"),
            "buildcmd = \"b\"\nempty = []\nexcludedir = [\".git\", \"a\\\"b\"]\nruncmd = \"r\"\n"
            "zed = \"z\"\n");
}

TEST(StoreTest, SafeWriteRefusesATakenName) {
  TempDir dir;
  dir.Write("file.toml", "mine\n");
  std::filesystem::create_directory(dir / "dir.toml");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.toml");
  std::filesystem::create_symlink(dir / "file.toml", dir / "link.toml");
  for (const char* name : {"file", "dir", "dangling", "link"}) {
    Store store;
    store.AddConfigPath(dir.path());
    store.SetConfigName(name);
    store.SetConfigType("toml");
    store.Set("k", "v");
    Store::WriteResult res = store.SafeWriteConfig();
    EXPECT_TRUE(res.exists) << name;
    EXPECT_TRUE(res.err) << name;
  }
  EXPECT_EQ(ReadFile(dir / "file.toml"), "mine\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "dir.toml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace frelvo::config
