// What /proc says about a process, for tests that watch the programs started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace frelvo::testing {

// Fields of /proc/PID/stat.
struct ProcStat {
  char state = '?';  // 'R', 'S', ..., 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
  long ticks = 0;  // user + system time, in clock ticks
};

// The process's stat fields; nullopt when it no longer exists.
std::optional<ProcStat> ReadProcStat(pid_t pid);

// The process state letter ('Z' for a zombie), or 0 when it no longer exists.
char ProcState(pid_t pid);

// True while the process exists and has not ended (neither zombie nor dead).
bool Alive(pid_t pid);

// The value of a field of /proc/PID/status ("VmRSS", "SigIgn", ...) with the
// blanks after the colon left out; empty when the field or the process is missing.
std::string ProcStatusField(pid_t pid, const std::string& name);

}  // namespace frelvo::testing
