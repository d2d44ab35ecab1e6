// Time-stamped log lines on standard error, and the print-spacing rules they share.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace frelvo::platform {

namespace detail {

template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
std::string operandText(const T& v) {
  if constexpr (kIsText<T>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace detail

// Operands in their default form, a blank only between two adjacent operands
// neither of which is a text ("a", 1, 2, "b" gives "a1 2b").
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool prevIsText = true;
  bool first = true;
  auto add = [&](const auto& v) {
    constexpr bool isText = detail::kIsText<std::decay_t<decltype(v)>>;
    if (!first && !isText && !prevIsText) {
      out.push_back(' ');
    }
    out += detail::operandText(v);
    prevIsText = isText;
    first = false;
  };
  (add(args), ...);
  (void)add;  // unused when there are no operands
  return out;
}

// Operands in their default form, always joined by single blanks.
template <typename... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  bool first = true;
  auto add = [&](const auto& v) {
    if (!first) {
      out.push_back(' ');
    }
    out += detail::operandText(v);
    first = false;
  };
  (add(args), ...);
  (void)add;  // unused when there are no operands
  return out;
}

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogTimestamp();

// Writes the whole of data to fd with as few writes as the kernel allows (one
// for anything a pipe or terminal takes at once), retrying on EINTR. Errors
// are ignored: there is nobody left to tell.
void WriteAll(int fd, std::string_view data);

// One log line: timestamp, message, and "\n" unless the message ends with one.
// Lines from several threads never interleave.
void LogLine(std::string_view message);

// A log line of the operands joined by single blanks.
template <typename... Args>
void Log(const Args&... args) {
  LogLine(Sprintln(args...));
}

// A log line filled from a format.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// A log line, then the end of the process with status 1.
[[noreturn]] void FatalMessage(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatal(const Args&... args) {
  FatalMessage(Sprintln(args...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace frelvo::platform
