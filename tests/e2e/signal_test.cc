// Signals with the built binary: what reaches the programs frelvo started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

using namespace std::chrono_literals;

// The lines of a file.
std::vector<std::string> Lines(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// The SigIgn mask of a process.
unsigned long long IgnoredSignals(pid_t pid) {
  const std::string mask = ProcStatusField(pid, "SigIgn");
  return mask.empty() ? 0 : std::stoull(mask, nullptr, 16);
}

// A project whose program is a shell script that notes its pid in started
// and, when interrupted, in interrupted (both in the control directory).
class SignalTest : public ::testing::Test {
 protected:
  SignalTest() {
    ctl_.Write("prog.sh",
               "#!/bin/sh\ntrap 'echo $$ >> " + Ctl("interrupted") + "; exit 0' INT\necho $$ >> " +
                   Ctl("started") + "\nwhile :; do sleep 0.05; done\n",
               0755);
    project_.Write(".frelvo.toml", "buildcmd = \"/bin/true\"\nruncmd = \"" + Ctl("prog.sh") +
                                       "\"\nprojectdir = \"" + project_.path() + "\"\n");
  }
  std::string P(const std::string& rel) const { return project_.path() + "/" + rel; }
  std::string Ctl(const std::string& rel) const { return ctl_.path() + "/" + rel; }

  // One write into the project, repeated until a cycle has started the
  // program number n (counting from 1).
  void RebuildUntilStarted(const Background& b, size_t n) {
    ASSERT_TRUE(WaitFor(
        [&] {
          int fd = open(P("main.go").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
          EXPECT_EQ(write(fd, "x", 1), 1);
          close(fd);
          return WaitFor([&] { return Lines(Ctl("started")).size() >= n; }, 300ms);
        },
        20s))
        << b.Err();
  }

  TempDir project_, ctl_;
};

// Started as a background job of a script, frelvo has SIGINT ignored; the
// programs it replaces must still get the interrupt (and the script's trap
// in them must work, which a shell refuses for a signal ignored at entry).
TEST_F(SignalTest, ReplacedProgramIsInterruptedWhenFrelvoIgnoresSigint) {
  const std::string real = FrelvoBin();
  ctl_.Write("ignoring", "#!/bin/sh\ntrap '' INT\nexec " + real + " \"$@\"\n", 0755);
  setenv("FRELVO_BIN", Ctl("ignoring").c_str(), 1);
  Background b({"run"}, project_.path());
  setenv("FRELVO_BIN", real.c_str(), 1);
  ASSERT_TRUE(b.WaitOut(kRunningNoticeText)) << b.Err();
  ASSERT_NE(IgnoredSignals(b.pid()) & (1ULL << (SIGINT - 1)), 0u)
      << "frelvo does not ignore SIGINT";
  ASSERT_TRUE(WaitFor([&] { return Lines(Ctl("started")).size() == 1; }, 20s));
  RebuildUntilStarted(b, 2);
  std::vector<std::string> started = Lines(Ctl("started"));
  EXPECT_TRUE(WaitFor([&] { return !Lines(Ctl("interrupted")).empty(); }, 5s))
      << "the replaced program " << started[0] << " was not interrupted";
  std::vector<std::string> interrupted = Lines(Ctl("interrupted"));
  EXPECT_NE(std::find(interrupted.begin(), interrupted.end(), started[0]), interrupted.end());
}

}  // namespace
}  // namespace frelvo::e2e
