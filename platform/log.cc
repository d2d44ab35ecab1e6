// Log lines: one write each, serialised across threads.
#include "platform/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "platform/temp_dir.h"
#include "platform/terminal.h"

namespace frelvo::platform {

namespace {
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::string LogTimestamp() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  localtime_r(&now.tv_sec, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void LogLine(std::string_view message) {
  std::string line = LogTimestamp();
  line += message;
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  std::lock_guard<std::mutex> lock(logMutex());
  WriteAll(STDERR_FILENO, line);
}

void FatalMessage(std::string_view message) {
  LogLine(message);
  RestoreTerminal();
  RemoveOwnTempDir();
  // Every output of the tool goes straight to its descriptor, so nothing is
  // left to flush; _exit keeps the reader thread and static destructors from
  // racing the end of the process.
  _exit(1);
}

}  // namespace frelvo::platform
