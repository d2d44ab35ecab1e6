// frelvo: keeps a Go project's program running from fresh source.
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The framework has reported the error already; the log line repeats its text.
  if (frelvo::platform::Error err = frelvo::cmd::RootCmd()->Execute(args)) {
    frelvo::platform::LogLine(err.text() + "\n");
    return 1;
  }
  return 0;
}
