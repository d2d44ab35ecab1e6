// What /proc says about a process, for tests that watch the programs started.
#include "tests/support/process.h"

#include <sstream>

#include "tests/support/files.h"

namespace frelvo::testing {

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  const std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks and parentheses itself.
  const size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) {
    return std::nullopt;
  }
  std::istringstream in(s.substr(close + 2));
  ProcStat st;
  in >> st.state >> st.ppid >> st.pgrp;
  std::string skip;
  for (int i = 0; i < 8; ++i) {  // session .. cmajflt
    in >> skip;
  }
  long utime = 0, stime = 0;
  in >> utime >> stime;
  st.ticks = utime + stime;
  return st;
}

char ProcState(pid_t pid) {
  auto st = ReadProcStat(pid);
  return st ? st->state : 0;
}

bool Alive(pid_t pid) {
  char state = ProcState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

std::string ProcStatusField(pid_t pid, const std::string& name) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  const std::string prefix = name + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      size_t start = line.find_first_not_of(" \t", prefix.size());
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

}  // namespace frelvo::testing
