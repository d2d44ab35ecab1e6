// Fuzzes command selection and flag parsing with arbitrary argument vectors
// (the input split at NUL bytes) on a tree whose actions only record the call.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "cmd/suggest.h"

namespace {

using frelvo::cmd::Command;
using frelvo::cmd::EditDistance;

Command* ran = nullptr;
int calls = 0;
int devNull = -1;

void record(Command& cmd, const std::vector<std::string>&) {
  ran = &cmd;
  ++calls;
}

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "property broken: %s\n", what.c_str());
  abort();
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Present only when a sanitizer's runtime is linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_report_fd(void* fd);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The framework's help and error texts go to /dev/null during a run;
  // sanitizer reports keep a descriptor of the real standard error.
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(dup(STDERR_FILENO))));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= in.size() && args.size() < 64;) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) {
      end = in.size();
    }
    args.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) {
    args.clear();
  }

  // The subcommand records outlive the root, as in the tool.
  Command run("run", "Start app by frelo", record);
  Command initconf("initconf", "Initialize .frelvo.toml config of Frelvo", record);
  Command version("version", "Print the version number of Frelvo", record);
  Command root("frelvo", "Frelvo is a cross platform hot compilation tool", record);
  root.longDesc = "A cross platform hot compilation tool.\nComplete documentation is available.";
  root.AddCommand(&run);
  root.AddCommand(&initconf);
  root.AddCommand(&version);

  ran = nullptr;
  calls = 0;
  int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
  dup2(devNull, STDOUT_FILENO);
  dup2(devNull, STDERR_FILENO);
  auto result = root.Execute(args);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  close(out);
  close(err);

  if (calls > 1) {
    fail("more than one action ran");
  }
  if (result) {
    const std::string& t = result.text();
    if (ran != nullptr) {
      fail("an action ran although the command line failed: " + t);
    }
    if (!startsWith(t, "unknown command ") && !startsWith(t, "unknown flag: --") &&
        !startsWith(t, "unknown shorthand flag: '") && !startsWith(t, "bad flag syntax: ") &&
        !startsWith(t, "invalid argument ")) {
      fail("unexpected error text: " + t);
    }
  } else if (ran != nullptr && ran != &root && ran != &run && ran != &initconf && ran != &version) {
    fail("an action ran for a command outside the tree");
  }

  // Edit distance: a metric, and zero only between equal words.
  if (args.size() >= 2 && args[0].size() <= 64 && args[1].size() <= 64) {
    const std::string& a = args[0];
    const std::string& b = args[1];
    size_t d = EditDistance(a, b);
    size_t lo = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (d != EditDistance(b, a) || d > std::max(a.size(), b.size()) || d < lo ||
        (d == 0) != (a == b)) {
      fail("EditDistance is not an edit distance");
    }
  }
  return 0;
}
