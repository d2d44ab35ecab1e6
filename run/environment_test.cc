// Tests of the added environment: what it holds, and that both kinds of start hand it on.
#include "run/environment.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "listen/listen.h"
#include "run/run.h"
#include "tests/support/files.h"
#include "tests/support/scoped.h"

extern char** environ;

namespace frelvo::run {
namespace {

using frelvo::testing::ReadFile;
using frelvo::testing::ScopedCwd;
using frelvo::testing::ScopedEnv;
using frelvo::testing::TempDir;
using Entries = std::vector<std::string>;

Entries entriesOf(char* const* envp) {
  Entries out;
  for (; *envp != nullptr; ++envp) {
    out.emplace_back(*envp);
  }
  return out;
}

TEST(EnvironmentTest, AddsBeneathTheBase) {
  char a[] = "A=1";
  char ab[] = "AB=2";
  char bare[] = "BARE";
  const struct {
    std::vector<char*> base;
    EnvVars added;
    Entries want;
  } cases[] = {
      {{a, nullptr}, {}, {"A=1"}},
      {{a, nullptr}, {{"B", "x"}}, {"A=1", "B=x"}},
      {{a, nullptr}, {{"A", "file"}}, {"A=1"}},                         // the base wins
      {{ab, nullptr}, {{"A", "x"}}, {"AB=2", "A=x"}},                   // a prefix is another name
      {{bare, nullptr}, {{"BARE", "x"}}, {"BARE", "BARE=x"}},           // not set without "="
      {{nullptr}, {{"B", "1"}, {"C", ""}, {"B", "2"}}, {"C=", "B=2"}},  // the later counts
      {{nullptr}, {{"V", "two\nlines"}}, {"V=two\nlines"}},
  };
  for (const auto& c : cases) {
    Environment env(c.base.data(), c.added);
    EXPECT_EQ(entriesOf(env.envp()), c.want) << c.want.size();
  }
}

// run::Run hands the added variables to the plain start and to the start
// with held sockets alike; with none the program gets the tool's environment.
TEST(EnvironmentTest, ReachesTheProgramOfEitherStart) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv set("FRELVO_TEST_SET", "from the tool");
  auto [sockets, err] = listen::Sockets::Open({"127.0.0.1:0"});
  ASSERT_FALSE(err) << err.text();
  const EnvVars added = {{"FRELVO_TEST_NEW", "from the file"}, {"FRELVO_TEST_SET", "lost"}};
  Entries tool = entriesOf(environ);
  for (bool withSockets : {false, true}) {
    for (bool withAdded : {false, true}) {
      HeldSockets held;
      if (withSockets) {
        held = {sockets.fds(), sockets.names()};
      }
      std::string report = dir / "env";
      auto [pid, startErr] = run::Run(std::string(RUN_TEST_HELPER) + " --env " + report, held,
                                      withAdded ? added : EnvVars{});
      ASSERT_FALSE(startErr) << startErr.text();
      ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
      Entries got;
      std::istringstream lines(ReadFile(report));
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("LISTEN_")) {
          got.push_back(line);
        }
      }
      Entries want = tool;
      if (withAdded) {
        want.push_back("FRELVO_TEST_NEW=from the file");
      }
      EXPECT_EQ(got, want) << "sockets " << withSockets << ", added " << withAdded;
    }
  }
}

}  // namespace
}  // namespace frelvo::run
