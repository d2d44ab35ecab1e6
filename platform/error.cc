// System error and signal texts in their lower-case form.
#include "platform/error.h"

#include <string.h>
#include <sys/wait.h>

#include <array>

#include "platform/quote.h"

namespace frelvo::platform {

std::string ErrnoText(int errnum) {
  // strerrordesc_np is the C-locale text; only a capital that starts a word
  // ("Bad", not "RFS" or "I/O") becomes lower case.
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr || errnum <= 0) {
    return fmt::format("errno {}", errnum);
  }
  std::string text = desc;
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(int errnum) {
  return Error::New(ErrnoText(errnum));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("{} {}: {}", op, SafeName(path), ErrnoText(errnum));
}

Error SyscallError(std::string_view call, int errnum) {
  return Errorf("{}: {}", call, ErrnoText(errnum));
}

std::string SignalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) {
    return kNames[sig];
  }
  return fmt::format("signal {}", sig);
}

std::string WaitStatusText(int status) {
  std::string text;
  if (WIFEXITED(status)) {
    text = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) {
      text += " (core dumped)";
    }
  } else {
    text = fmt::format("wait status {}", status);
  }
  return text;
}

}  // namespace frelvo::platform
