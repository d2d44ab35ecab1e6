// The store: candidate order, reads and their errors, reads an unchanged file spares, keys without
// case, lists, the safe writer.
#include "config/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "config/parse.h"
#include "platform/fd.h"
#include "platform/file_stamp.h"
#include "platform/log.h"
#include "platform/step.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"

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

TEST(StoreTest, MissingKeyReadsEmpty) {
  Store store = readDoc("other = 1\n");
  EXPECT_EQ(store.GetString("k"), "");
  EXPECT_THAT(store.GetStringSlice("k"), IsEmpty());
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

// A file of up to 1 MiB is read whole; a larger one is refused, not read.
TEST(StoreTest, LargeFileReadsUpToOneMiB) {
  TempDir dir;
  const std::string head = "buildCmd = \"";
  const std::string big((1 << 20) - head.size() - 2, 'x');
  dir.Write(".frelvo.toml", head + big + "\"\n");
  Store store = storeFor(dir.path());
  ASSERT_FALSE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("buildCmd").size(), big.size());
  dir.Write(".frelvo.toml", head + big + "x\"\n");
  Store larger = storeFor(dir.path());
  EXPECT_EQ(larger.ReadInConfig().text(),
            "read " + dir.path() + "/.frelvo.toml: larger than 1 MiB");
}

TEST(StoreTest, EveryReadReplacesTheValues) {
  TempDir dir;
  dir.Write(".frelvo.toml", "a = 1\nb = 2\n");
  Store store = storeFor(dir.path());
  LastParse lastParse;
  ASSERT_FALSE(store.ReadInConfig(&lastParse));
  dir.Write(".frelvo.toml", "a = 3\n");
  ASSERT_FALSE(store.ReadInConfig(&lastParse));
  EXPECT_EQ(store.GetString("a"), "3");
  EXPECT_EQ(store.GetString("b"), "");
  // Same size, then the earlier bytes again: each read gives what the file holds now.
  dir.Write(".frelvo.toml", "a = 4\n");
  ASSERT_FALSE(store.ReadInConfig(&lastParse));
  EXPECT_EQ(store.GetString("a"), "4");
  dir.Write(".frelvo.toml", "a = 3\n");
  ASSERT_FALSE(store.ReadInConfig(&lastParse));
  EXPECT_EQ(store.GetString("a"), "3");
  dir.Write(".frelvo.toml", "a = [\n");
  EXPECT_TRUE(store.ReadInConfig(&lastParse));
  EXPECT_TRUE(store.ReadInConfig());
}

// Whether the file at path was opened since the last call, as inotify tells.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN), 0);
  }
  bool Opened() {
    bool opened = false;
    std::array<char, 4096> buf;
    while (read(fd_.get(), buf.data(), buf.size()) > 0) {
      opened = true;
    }
    return opened;
  }

 private:
  platform::Fd fd_;
};

// Waits until a read begun now would be settled for the file at path as it is.
void awaitSettled(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!platform::ReadSettled(st.st_ctim, platform::CoarseNow())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(StoreTest, UnchangedFileIsNotReadAgain) {
  TempDir dir;
  dir.Write(".frelvo.toml", "a = 1\n");
  awaitSettled(dir / ".frelvo.toml");
  OpenWatch watch(dir / ".frelvo.toml");
  LastParse lastParse;
  ASSERT_FALSE(storeFor(dir.path()).ReadInConfig(&lastParse));
  EXPECT_TRUE(watch.Opened());
  Store again = storeFor(dir.path());
  ASSERT_FALSE(again.ReadInConfig(&lastParse));
  EXPECT_FALSE(watch.Opened());
  EXPECT_EQ(again.GetString("a"), "1");
  // Without the shared state, and for a store whose search is done, the file is read.
  ASSERT_FALSE(storeFor(dir.path()).ReadInConfig());
  EXPECT_TRUE(watch.Opened());
  ASSERT_FALSE(again.ReadInConfig(&lastParse));
  EXPECT_TRUE(watch.Opened());
}

TEST(StoreTest, EditThatKeepsTheStatRightAfterAReadIsSeen) {
  TempDir dir;
  const std::string path = dir / ".frelvo.toml";
  dir.Write(".frelvo.toml", "a = 0\n");
  // Writes through a shared mapping after the first leave every time as it
  // was: the file's stat stays the same whatever it holds.
  platform::Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  void* map = mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  auto unmap = [](char* p) { munmap(p, 6); };
  std::unique_ptr<char, decltype(unmap)> mapped(static_cast<char*>(map), unmap);
  char* bytes = mapped.get();
  bytes[4] = '1';
  LastParse lastParse;
  Store first = storeFor(dir.path());
  ASSERT_FALSE(first.ReadInConfig(&lastParse));
  ASSERT_EQ(first.GetString("a"), "1");
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  bytes[4] = '2';
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_TRUE(platform::FileStamp::Of(before) == platform::FileStamp::Of(after));
  Store second = storeFor(dir.path());
  ASSERT_FALSE(second.ReadInConfig(&lastParse));
  EXPECT_EQ(second.GetString("a"), "2");
}

TEST(StoreTest, FileReplacedByRenameIsSeen) {
  TempDir dir;
  dir.Write(".frelvo.toml", "a = 1\n");
  awaitSettled(dir / ".frelvo.toml");
  LastParse lastParse;
  ASSERT_FALSE(storeFor(dir.path()).ReadInConfig(&lastParse));
  // The same size and modification time, as a save through a copy may leave them.
  dir.Write("new", "a = 2\n");
  struct stat st;
  ASSERT_EQ(stat((dir / ".frelvo.toml").c_str(), &st), 0);
  const std::array<timespec, 2> times = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "new").c_str(), times.data(), 0), 0);
  ASSERT_EQ(rename((dir / "new").c_str(), (dir / ".frelvo.toml").c_str()), 0);
  Store store = storeFor(dir.path());
  ASSERT_FALSE(store.ReadInConfig(&lastParse));
  EXPECT_EQ(store.GetString("a"), "2");
}

// Within a step the first read serves every like search; the next step
// reads the file as it is then. Other searches are not served by it.
TEST(StoreTest, AStepReadsOnceAndTheNextStepReadsAfresh) {
  TempDir dir;
  dir.Write(".frelvo.toml", "a = 1\n");
  LastParse lastParse, other;
  {
    platform::Step step;
    Store first = storeFor(dir.path());
    ASSERT_FALSE(first.ReadInConfig(&lastParse));
    dir.Write(".frelvo.toml", "a = 22\n");
    Store again = storeFor(dir.path());
    ASSERT_FALSE(again.ReadInConfig(&lastParse));
    EXPECT_EQ(again.GetString("a"), "1");
    Store otherCache = storeFor(dir.path());
    ASSERT_FALSE(otherCache.ReadInConfig(&other));
    EXPECT_EQ(otherCache.GetString("a"), "22");
    Store uncached = storeFor(dir.path());
    ASSERT_FALSE(uncached.ReadInConfig());
    EXPECT_EQ(uncached.GetString("a"), "22");
  }
  Store after = storeFor(dir.path());
  ASSERT_FALSE(after.ReadInConfig(&lastParse));
  EXPECT_EQ(after.GetString("a"), "22");
  dir.Write(".frelvo.toml", "a = 333\n");
  platform::Step next;
  Store inNext = storeFor(dir.path());
  ASSERT_FALSE(inNext.ReadInConfig(&lastParse));
  EXPECT_EQ(inNext.GetString("a"), "333");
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
  testing::ChildOutcome child = testing::InChild([&] {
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
    EXPECT_TRUE(res.nameTaken) << name;
    EXPECT_TRUE(res.err) << name;
  }
  EXPECT_EQ(ReadFile(dir / "file.toml"), "mine\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "dir.toml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace frelvo::config
