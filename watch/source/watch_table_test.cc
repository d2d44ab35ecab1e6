#include "watch/source/watch_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace frelvo::watch {
namespace {

using Watch = WatchTable::Watch;

// The two tables as plain maps.
struct Model {
  std::map<std::string, Watch> paths;
  std::map<int32_t, std::string> wds;
  void Put(const std::string& p, Watch w) {
    auto it = paths.find(p);
    if (it != paths.end() && it->second.wd != w.wd) {
      auto d = wds.find(it->second.wd);
      if (d != wds.end() && d->second == p) {
        wds.erase(d);
      }
    }
    paths[p] = w;
    wds[w.wd] = p;
  }
  void Erase(const std::string& p) {
    auto it = paths.find(p);
    if (it != paths.end()) {
      wds.erase(it->second.wd);
      paths.erase(it);
    }
  }
  void Forget(int32_t wd) {
    auto d = wds.find(wd);
    if (d != wds.end()) {
      paths.erase(d->second);
      wds.erase(d);
    }
  }
};
// Random operations on table and model over paths from universe, with every
// answer compared after each step (or every checkEvery steps).
void agreeWithModel(const std::vector<std::string>& universe, int32_t wds, int steps,
                    int checkEvery) {
  std::mt19937 rng(7);
  WatchTable table;
  Model model;
  for (int step = 0; step < steps; ++step) {
    const std::string& path = universe[rng() % universe.size()];
    const int32_t wd = static_cast<int32_t>(rng() % wds);
    std::string op;
    switch (rng() % 4) {
      case 0:
      case 1:
        op = "Put " + path + " " + std::to_string(wd);
        table.Put(path, Watch{wd, wd * 3u});
        model.Put(path, Watch{wd, wd * 3u});
        break;
      case 2:
        op = "Erase " + path;
        table.Erase(path);
        model.Erase(path);
        break;
      default:
        op = "Forget " + std::to_string(wd);
        table.Forget(wd);
        model.Forget(wd);
    }
    ASSERT_EQ(table.Size(), model.paths.size()) << "step " << step << ": " << op;
    if (step % checkEvery != 0 && step != steps - 1) {
      continue;
    }
    for (const auto& p : universe) {
      auto got = table.Find(p);
      auto want = model.paths.find(p);
      ASSERT_EQ(got.has_value(), want != model.paths.end())
          << "step " << step << ": " << op << "; " << p;
      if (got) {
        ASSERT_EQ(got->wd, want->second.wd) << p;
        ASSERT_EQ(got->mask, want->second.mask) << p;
      }
    }
    for (int32_t w = -1; w <= wds; ++w) {
      auto got = table.PathOf(w);
      auto want = model.wds.find(w);
      ASSERT_EQ(got.has_value(), want != model.wds.end())
          << "step " << step << ": " << op << "; wd " << w;
      if (got) {
        ASSERT_EQ(*got, want->second) << "wd " << w;
      }
    }
  }
}

// A small tree of paths: shared descriptors, long names that make the name
// store compact itself, paths stored whole and below a parent.
TEST(WatchTableTest, AgreesWithAPlainModel) {
  std::vector<std::string> universe = {".", "/", "/x", "a/", "//"};
  const std::string longName(700, 'n');
  for (const std::string& root : std::vector<std::string>{"a", "/abs/p", ".", "/tmp/" + longName}) {
    universe.push_back(root);
    for (const std::string& c : std::vector<std::string>{"c", "d", longName, "c d\n\xff"}) {
      universe.push_back(root + "/" + c);
      for (const std::string& g : std::vector<std::string>{"g", "h", longName}) {
        universe.push_back(root + "/" + c + "/" + g);
        universe.push_back(root + "/" + c + "/" + g + "/" + c);
      }
    }
  }
  agreeWithModel(universe, 24, 5000, 1);
}

// A larger tree, so that many unwatched nodes gather and are swept while
// their children keep some of them, and the index grows and shrinks its runs.
TEST(WatchTableTest, AgreesWithAPlainModelOnALargerTree) {
  std::vector<std::string> universe;
  for (int a = 0; a < 6; ++a) {
    const std::string top = "/w/d" + std::to_string(a);
    universe.push_back(top);
    for (int b = 0; b < 8; ++b) {
      const std::string mid = top + "/e" + std::to_string(b);
      universe.push_back(mid);
      for (int c = 0; c < 8; ++c) {
        universe.push_back(mid + "/f" + std::to_string(c));
      }
    }
  }
  agreeWithModel(universe, 600, 40000, 25);
}

// Masks take slots; one more distinct mask than there are slots is refused
// until a watch that used a slot is gone.
TEST(WatchTableTest, DistinctMasksUpToTheSlotsThenRefusedUntilOneIsFree) {
  WatchTable table;
  constexpr int kSlots = 16384;
  for (int i = 0; i < kSlots; ++i) {
    table.Put("/p" + std::to_string(i), Watch{i, 0x1000u + i});
  }
  table.Put("/extra", Watch{kSlots, 7});
  EXPECT_FALSE(table.Find("/extra"));
  table.Put("/again", Watch{kSlots, 0x1000u + 5});  // a mask in use shares its slot
  ASSERT_TRUE(table.Find("/again"));
  table.Erase("/p9");
  table.Put("/extra", Watch{kSlots + 1, 7});
  ASSERT_TRUE(table.Find("/extra"));
  EXPECT_EQ(table.Find("/extra")->mask, 7u);
  for (int i : {0, 8, 10, kSlots - 1}) {
    ASSERT_TRUE(table.Find("/p" + std::to_string(i))) << i;
    EXPECT_EQ(table.Find("/p" + std::to_string(i))->mask, 0x1000u + i) << i;
  }
  EXPECT_EQ(table.Find("/again")->mask, 0x1000u + 5);
}

}  // namespace
}  // namespace frelvo::watch
