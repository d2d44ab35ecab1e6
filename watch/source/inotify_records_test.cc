/*
 * Checks the three inotify helpers on tables of cases, without opening a real inotify descriptor.
 * Parser input is built byte by byte with rawRecord, joined or cut short, and the resulting
 * records are compared field by field with the expected ones. The mask and name helpers are plain
 * functions of their arguments, so their tables pair inputs directly with results.
 */
#include "watch/source/inotify_records.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>
#include <string>
#include <vector>

namespace frelvo::watch {
namespace {

// A record laid out as the kernel writes it, the name NUL-padded to len bytes.
std::string rawRecord(int32_t wd, uint32_t mask, uint32_t cookie, const std::string& name,
                      uint32_t len) {
  // The zero fill supplies the padding. len must be at least name.size(), or the last copy would
  // run past the end of the string.
  std::string out(16 + len, '\0');
  memcpy(out.data(), &wd, 4);
  memcpy(out.data() + 4, &mask, 4);
  memcpy(out.data() + 8, &cookie, 4);
  memcpy(out.data() + 12, &len, 4);
  memcpy(out.data() + 16, name.data(), name.size());
  return out;
}

TEST(ParseRecordsTest, WalksRecordsByHeaderAndLength) {
  struct Want {
    int32_t wd;
    uint32_t mask, cookie;
    std::string name;
  };
  struct Case {
    std::string what, buf;
    std::vector<Want> want;
    // An error does not mean want is empty: with 10 stray bytes after a 32-byte record, the first
    // record is still expected. Cutting a 32-byte record to 20 leaves 4 bytes for a 16-byte name,
    // so nothing is.
    bool shortRead;
  } cases[] = {
      {"empty", "", {}, false},
      {"no name", rawRecord(1, IN_ATTRIB, 0, "", 0), {{1, IN_ATTRIB, 0, ""}}, false},
      {"padded name",
       rawRecord(2, IN_MODIFY, 0, "main.go", 16),
       {{2, IN_MODIFY, 0, "main.go"}},
       false},
      {"name filling its length",
       rawRecord(3, IN_CREATE, 0, "abcd", 4),
       {{3, IN_CREATE, 0, "abcd"}},
       false},
      {"in order, cookie kept, odd bytes in names",
       rawRecord(4, IN_MOVED_FROM, 77, "a b\n\xff", 16) + rawRecord(4, IN_MOVED_TO, 77, "c", 16) +
           rawRecord(-1, IN_Q_OVERFLOW, 0, "", 0),
       {{4, IN_MOVED_FROM, 77, "a b\n\xff"}, {4, IN_MOVED_TO, 77, "c"}, {-1, IN_Q_OVERFLOW, 0, ""}},
       false},
      {"truncated header",
       rawRecord(5, IN_MODIFY, 0, "x", 16) + std::string(10, '\0'),
       {{5, IN_MODIFY, 0, "x"}},
       true},
      {"name beyond the buffer", rawRecord(6, IN_MODIFY, 0, "x", 16).substr(0, 20), {}, true},
  };
  for (const auto& c : cases) {
    // Off by one byte: the parser must not depend on the buffer's alignment.
    std::string storage = "?" + c.buf;
    // The names in got are views into storage, which therefore has to live until the comparisons
    // below are done.
    std::vector<Record> got;
    auto err = ParseRecords(std::string_view(storage).substr(1), got);
    EXPECT_EQ(static_cast<bool>(err), c.shortRead) << c.what;
    if (err) {
      EXPECT_EQ(err.text(), "inotify: short read");
    }
    // Asserted, not merely expected, because the loop below indexes both vectors by the same i; a
    // mismatch ends the whole test, later cases included.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].wd, c.want[i].wd) << c.what << " #" << i;
      EXPECT_EQ(got[i].mask, c.want[i].mask) << c.what << " #" << i;
      EXPECT_EQ(got[i].cookie, c.want[i].cookie) << c.what << " #" << i;
      EXPECT_EQ(got[i].name, c.want[i].name) << c.what << " #" << i;
    }
  }
}

// Besides single bits, the table covers combined masks, whose operations must all appear, and
// masks that map to no operation and must give 0.
TEST(OpsFromMaskTest, EachBitOnItsOwn) {
  struct Case {
    uint32_t mask, want;
  } cases[] = {
      {IN_CREATE, kCreate},
      {IN_MOVED_TO, kCreate},
      {IN_MODIFY, kWrite},
      {IN_DELETE, kRemove},
      {IN_DELETE_SELF, kRemove},
      {IN_MOVED_FROM, kRename},
      {IN_MOVE_SELF, kRename},
      {IN_ATTRIB, kChmod},
      {IN_CREATE | IN_ISDIR, kCreate},
      {IN_MODIFY | IN_ATTRIB | IN_DELETE, kWrite | kChmod | kRemove},
      {IN_CREATE | IN_MODIFY | IN_MOVED_FROM, kCreate | kWrite | kRename},
      {IN_IGNORED, 0},
      {IN_Q_OVERFLOW, 0},
      {IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_UNMOUNT, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpsFromMask(c.mask), c.want) << std::hex << "mask 0x" << c.mask;
  }
}

// Only an empty entry leaves the slash out; an empty registered path still gets one, and ".." is
// joined as it stands.
TEST(EventNameTest, AppendsTheEntryWithoutCleaning) {
  struct Case {
    std::string registered, entry, want;
  } cases[] = {
      {".", "main.go", "./main.go"},
      {"/home/u/proj/sub", "a.go", "/home/u/proj/sub/a.go"},
      {"sub", "", "sub"},
      {".", "", "."},
      {"", "x", "/x"},  // the descriptor is no longer registered
      {"d", "..", "d/.."},
      {"d", "a b\n\xfe", "d/a b\n\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventName(c.registered, c.entry), c.want) << c.registered << " + " << c.entry;
  }
}

}  // namespace
}  // namespace frelvo::watch
