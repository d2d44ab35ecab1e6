// The proxy and proxyTarget keys: read once at the start, a string or an error, never fatal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"

namespace frelvo::config {
namespace {

using frelvo::testing::ScopedCwd;
using frelvo::testing::TempDir;

TEST(ProxyKeyTest, ValuesAndRefusals) {
  struct Case {
    std::string file;
    std::string proxy, proxyErr, target, targetErr;
  };
  const std::vector<Case> cases = {
      {"buildCmd = \"true\"\n", "", "", "", ""},
      {"proxy = \"127.0.0.1:3000\"\nPROXYTARGET = \"127.0.0.1:8080\"\n", "127.0.0.1:3000", "",
       "127.0.0.1:8080", ""},
      {"proxy = 3000\n", "", "proxy: want a string, got an integer", "", ""},
      {"proxy = \"\"\nproxyTarget = [\"a\"]\n", "", "", "",
       "proxyTarget: want a string, got an array"},
      {"proxy = [\n", "", "", "", ""},  // unreadable: the first build's read reports it
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write(".frelvo.toml", c.file);
    ScopedCwd cwd(dir.path());
    FileSettings settings;
    auto [proxy, proxyErr] = settings.GetProxy();
    auto [target, targetErr] = settings.GetProxyTarget();
    EXPECT_EQ(proxy, c.proxy) << c.file;
    EXPECT_EQ(proxyErr.text(), c.proxyErr) << c.file;
    EXPECT_EQ(target, c.target) << c.file;
    EXPECT_EQ(targetErr.text(), c.targetErr) << c.file;
  }
}

}  // namespace
}  // namespace frelvo::config
