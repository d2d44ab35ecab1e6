#include "watch/watch_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace frelvo::watch {
namespace {

// The table against a plain model of the two tables, over random operations
// on a small tree of paths (shared descriptors, long names that make the
// name store compact itself, paths stored whole and below a parent).
TEST(WatchTableTest, AgreesWithAPlainModel) {
  using Watch = WatchTable::Watch;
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
  constexpr int32_t kWds = 24;
  std::mt19937 rng(7);
  WatchTable table;
  Model model;
  for (int step = 0; step < 5000; ++step) {
    const std::string& path = universe[rng() % universe.size()];
    const int32_t wd = static_cast<int32_t>(rng() % kWds);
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
    for (int32_t w = -1; w <= kWds; ++w) {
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

}  // namespace
}  // namespace frelvo::watch
