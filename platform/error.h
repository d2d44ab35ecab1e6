// Error values in the manner the tool's messages are built from: empty means success.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace frelvo::platform {

// An error value. A default-constructed Error is success; any other carries the
// text the user will eventually read. A layer that passes an error up wraps it
// with the step that failed: Errorf("Getwd failed: {}", err).
class Error {
 public:
  Error() = default;
  static Error New(std::string text) {
    Error e;
    e.failed_ = true;
    e.text_ = std::move(text);
    return e;
  }

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// The lower-case system text for an errno value, e.g. "no such file or
// directory" ("errno N" for a value the system does not name).
std::string ErrnoText(int errnum);

// The system error alone, e.g. "no space left on device".
Error ErrnoError(int errnum);

// A failed operation on a path: "op path: text", e.g.
// "open /p/.frelvo.toml: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum);

// A failed system call without a path: "call: text", e.g. "getwd: no such file or directory".
Error SyscallError(std::string_view call, int errnum);

// The lower-case name of a signal, e.g. "interrupt", "killed" ("signal N" when unnamed).
std::string SignalName(int sig);

// The text of a wait status of an ended child: "exit status N" or
// "signal: NAME", with " (core dumped)" when the system reports one.
std::string WaitStatusText(int status);

}  // namespace frelvo::platform

template <>
struct fmt::formatter<frelvo::platform::Error> : fmt::formatter<std::string_view> {
  auto format(const frelvo::platform::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.text(), ctx);
  }
};
