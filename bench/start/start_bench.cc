// Measures the cost of starting a program: from the start call to the
// program's first instruction, for the plain posix_spawn start and for the
// start with held sockets (none, one, four). Rounds interleave the variants
// so that drift in the machine reaches them alike. Run by bench/start_bench.sh.
//
//   start_bench WORKDIR ROUNDS STAMP
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "listen/listen.h"
#include "run/exec.h"
#include "run/inherit.h"

namespace {

long long nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The first field of the last line of path: the stamp's start time.
long long lastStamp(const std::string& path) {
  std::ifstream in(path);
  long long begin = -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream(line) >> begin;
  }
  return begin;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: start_bench WORKDIR ROUNDS STAMP\n");
    return 2;
  }
  const std::string work = argv[1];
  const int rounds = std::stoi(argv[2]);
  const std::string stamp = argv[3];
  auto [one, err1] = frelvo::listen::Sockets::Open({"127.0.0.1:0"});
  auto [four, err4] = frelvo::listen::Sockets::Open(
      {"127.0.0.1:0", "127.0.0.1:0", "[::1]:0", "unix:" + work + "/bench.sock"});
  if (err1 || err4) {
    fprintf(stderr, "start_bench: %s%s\n", err1.text().c_str(), err4.text().c_str());
    return 1;
  }
  struct Variant {
    std::string name;
    std::function<std::pair<int, frelvo::platform::Error>(const std::vector<std::string>&)> start;
    std::vector<double> us;
  };
  frelvo::run::HeldSockets none;
  frelvo::run::HeldSockets oneHeld{one.fds(), one.names()};
  frelvo::run::HeldSockets fourHeld{four.fds(), four.names()};
  std::vector<Variant> variants = {
      {"posix_spawn start (listen absent, as before)",
       [](const auto& p) { return frelvo::run::startProcess(p); },
       {}},
      {"start with sockets, none held (listen absent)",
       [&](const auto& p) { return frelvo::run::startProcessWithSockets(p, none); },
       {}},
      {"start with sockets, 1 held",
       [&](const auto& p) { return frelvo::run::startProcessWithSockets(p, oneHeld); },
       {}},
      {"start with sockets, 4 held",
       [&](const auto& p) { return frelvo::run::startProcessWithSockets(p, fourHeld); },
       {}},
  };
  // A warm-up round that nobody counts.
  for (int r = -1; r < rounds; ++r) {
    for (auto& v : variants) {
      std::string file = work + "/stamps";
      long long t0 = nowNs();
      auto [pid, err] = v.start({stamp, "build", file});
      if (err || pid <= 0) {
        fprintf(stderr, "start_bench: %s: %s\n", v.name.c_str(), err.text().c_str());
        return 1;
      }
      waitpid(pid, nullptr, 0);
      if (r >= 0) {
        v.us.push_back((lastStamp(file) - t0) / 1000.0);
      }
    }
  }
  printf("%-48s %10s %10s %10s\n", "from the start call to the program's first instruction",
         "median", "p10", "p90");
  for (const auto& v : variants) {
    printf("%-48s %8.1f us %7.1f us %7.1f us\n", v.name.c_str(), percentile(v.us, 0.5),
           percentile(v.us, 0.1), percentile(v.us, 0.9));
  }
  return 0;
}
