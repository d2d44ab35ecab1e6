// The table of Linux signal names behind ParseSignal.
#include "config/signal_name.h"

#include <signal.h>

#include <charconv>
#include <string>

namespace frelvo::config {

namespace {

struct Named {
  std::string_view name;  // upper case, without "SIG"
  int sig;
};

constexpr Named kSignals[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},     {"ILL", SIGILL},
    {"TRAP", SIGTRAP},     {"ABRT", SIGABRT}, {"IOT", SIGIOT},       {"BUS", SIGBUS},
    {"FPE", SIGFPE},       {"KILL", SIGKILL}, {"USR1", SIGUSR1},     {"SEGV", SIGSEGV},
    {"USR2", SIGUSR2},     {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},     {"TERM", SIGTERM},
    {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT},     {"STOP", SIGSTOP},
    {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},     {"URG", SIGURG},
    {"XCPU", SIGXCPU},     {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
    {"WINCH", SIGWINCH},   {"IO", SIGIO},     {"POLL", SIGPOLL},     {"PWR", SIGPWR},
    {"SYS", SIGSYS},
};

// The highest signal number the kernel knows (SIGRTMAX without the C library's offset).
constexpr int kMaxSignal = 64;

}  // namespace

std::optional<int> ParseSignal(std::string_view text) {
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    int sig = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sig);
    if (ec != std::errc() || end != text.data() + text.size() || sig < 1 || sig > kMaxSignal) {
      return std::nullopt;
    }
    return sig;
  }
  std::string upper;
  for (char c : text) {
    upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  std::string_view name = upper;
  if (name.starts_with("SIG")) {
    name.remove_prefix(3);
  }
  for (const Named& n : kSignals) {
    if (n.name == name) {
      return n.sig;
    }
  }
  return std::nullopt;
}

}  // namespace frelvo::config
