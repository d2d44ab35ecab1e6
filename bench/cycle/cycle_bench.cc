// Runs rebuild cycles with a trivial build command and reports the tool's own
// cost per cycle: from the start of the cycle to the new program's main, less
// the time the build command spent in its own main. Process start-up of both
// commands counts as the tool's cost. Run by bench/cycle_bench.sh.
//
//   cycle_bench WORKDIR CYCLES BALLAST_MB STAMP
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "watch/cycle.h"

namespace {

FILE* report = stderr;

long long nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::vector<std::vector<long long>> readStamps(const std::string& path) {
  std::vector<std::vector<long long>> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<long long> row;
    for (long long v; fields >> v;) {
      row.push_back(v);
    }
    rows.push_back(row);
  }
  return rows;
}

long rssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Children of this process that have ended and are not reaped.
int zombieChildren() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return -1;
  }
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') {
      continue;
    }
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) {
      ++count;
    }
  }
  closedir(proc);
  return count;
}

struct Stats {
  double mean, sd, min, p50, p90, p99, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s{};
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double sq = 0;
  for (double x : v) {
    sq += (x - s.mean) * (x - s.mean);
  }
  s.sd = std::sqrt(sq / static_cast<double>(v.size()));
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  s.min = v.front();
  s.p50 = at(0.5);
  s.p90 = at(0.9);
  s.p99 = at(0.99);
  s.max = v.back();
  return s;
}

void printStats(const char* what, const std::vector<double>& us) {
  Stats s = stats(us);
  fprintf(report,
          "  %-34s mean %7.1f  sd %6.1f  min %7.1f  p50 %7.1f  p90 %7.1f  p99 %7.1f  max %7.1f\n",
          what, s.mean, s.sd, s.min, s.p50, s.p90, s.p99, s.max);
}

// Runs cycles and prints the cost figures (microseconds); returns the median
// tool cost. Between cycles it waits for the program's stamp busily, then
// idles for idleMs, so the next cycle meets a warm or an idle CPU.
double runCycles(const char* title, int cycles, int idleMs, frelvo::watch::Cycle& cycle,
                 const std::string& dir) {
  const int kWarmup = 5;
  std::vector<double> tool, toBuild, afterBuild, build, returned;
  std::vector<long> rss;
  for (auto* v : {&tool, &toBuild, &afterBuild, &build, &returned}) {
    v->reserve(static_cast<size_t>(cycles));
  }
  rss.reserve(static_cast<size_t>(cycles));
  const std::string runStamps = dir + "/run.stamps", buildStamps = dir + "/build.stamps";
  for (int i = 0; i < cycles + kWarmup; ++i) {
    long long start = nowNs();
    cycle.RebuildAndRestart();
    long long end = nowNs();
    if (cycle.currentPid() <= 0) {
      fprintf(report, "cycle %d did not start the program\n", i);
      exit(1);
    }
    // The started program writes its stamp on its own time.
    std::vector<std::vector<long long>> runs, builds;
    long long deadline = nowNs() + 5000000000LL;
    while ((runs = readStamps(runStamps)).empty()) {
      if (nowNs() > deadline) {
        fprintf(report, "cycle %d: the program never wrote its stamp\n", i);
        exit(1);
      }
      sched_yield();
    }
    builds = readStamps(buildStamps);
    if (builds.size() != 1 || builds.back().size() != 2 || runs.size() != 1) {
      fprintf(report, "cycle %d: unexpected stamps\n", i);
      exit(1);
    }
    if (idleMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    }
    // Emptied after each cycle, so what is read stays the same size.
    truncate(runStamps.c_str(), 0);
    truncate(buildStamps.c_str(), 0);
    long long buildStart = builds.back()[0], buildEnd = builds.back()[1];
    long long runStart = runs.back()[0];
    if (i < kWarmup) {
      continue;
    }
    tool.push_back(static_cast<double>(runStart - start - (buildEnd - buildStart)) / 1e3);
    toBuild.push_back(static_cast<double>(buildStart - start) / 1e3);
    build.push_back(static_cast<double>(buildEnd - buildStart) / 1e3);
    afterBuild.push_back(static_cast<double>(runStart - buildEnd) / 1e3);
    returned.push_back(static_cast<double>(end - start) / 1e3);
    rss.push_back(rssKb());
  }
  fprintf(report, "%s: %d cycles (after %d warm-up), microseconds\n", title, cycles, kWarmup);
  printStats("tool cost (start to exec - build)", tool);
  printStats("  cycle start to build main", toBuild);
  printStats("  build end to program main", afterBuild);
  printStats("build command's own run time", build);
  printStats("cycle start to cycle return", returned);
  fprintf(report, "  resident memory (KiB) first %ld, after 1/4 %ld, 1/2 %ld, 3/4 %ld, last %ld\n",
          rss.front(), rss[rss.size() / 4], rss[rss.size() / 2], rss[rss.size() * 3 / 4],
          rss.back());
  fprintf(report,
          "  unreaped children after the last cycle: %d (a replaced program that ended "
          "after its cycle waits for the next one)\n",
          zombieChildren());
  return stats(tool).p50;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: cycle_bench WORKDIR CYCLES BALLAST_MB STAMP\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int cycles = atoi(argv[2]);
  const size_t ballastMb = static_cast<size_t>(atol(argv[3]));
  const std::string stamp = argv[4];

  // Banners and the started programs go to /dev/null, the report to the
  // original standard output.
  report = fdopen(dup(STDOUT_FILENO), "w");
  setvbuf(report, nullptr, _IOLBF, 0);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(devnull, STDOUT_FILENO);
  close(devnull);

  if (chdir(dir.c_str()) != 0) {
    perror(dir.c_str());
    return 1;
  }
  setenv("PWD", dir.c_str(), 1);
  {
    std::ofstream conf(dir + "/.frelvo.toml");
    conf << "buildcmd = \"" << stamp << " build " << dir << "/build.stamps\"\n"
         << "runcmd = \"" << stamp << " run " << dir << "/run.stamps\"\n";
  }

  // As the tool sets it up: the settings read from the file at every cycle.
  frelvo::config::FileSettings settings;
  frelvo::watch::RealProcessStarter starter;
  frelvo::watch::RealProcessSignaller signaller;
  frelvo::watch::Cycle cycle(settings, starter, signaller);
  double plain = runCycles("back to back", cycles, 0, cycle, dir);

  // A larger resident tool must not make a start dearer (no copy of its page tables).
  std::vector<char> ballast(ballastMb << 20);
  for (size_t i = 0; i < ballast.size(); i += 4096) {
    ballast[i] = 1;
  }
  fprintf(report, "\nwith %zu MiB more resident memory (now %ld KiB):\n", ballastMb, rssKb());
  double heavy = runCycles("back to back, with ballast", cycles, 0, cycle, dir);
  ballast.clear();
  ballast.shrink_to_fit();

  // A cycle after the tool waited for an edit: the CPU may have gone idle.
  const int kIdleMs = 20;
  fprintf(report, "\nwithout ballast, each cycle after %d ms idle:\n", kIdleMs);
  double idle = runCycles("after idle", cycles / 2, kIdleMs, cycle, dir);

  fprintf(report,
          "\nmedian tool cost: %.1f us back to back, %.1f us with ballast, %.1f us after idle\n"
          "target under 1000 us back to back and with ballast: %s\n",
          plain, heavy, idle, plain < 1000 && heavy < 1000 ? "met" : "NOT met");
  if (int pid = cycle.currentPid(); pid > 0) {
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
  }
  return 0;
}
