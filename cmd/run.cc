// The run command: the start banner, then watching for good.
#include "cmd/cmd.h"
#include "termstyle/termstyle.h"
#include "watch/watch.h"

namespace frelvo::cmd {

namespace {

// FRELVO in large letters; the last line ends in a blank so that the version follows it.
constexpr char kArt[] =
    "\n"
    " _____ ____  _____ _  __     __ ___  \n"
    "|  ___|  _ \\| ____| | \\ \\   / // _ \\ \n"
    "| |_  | |_) |  _| | |  \\ \\ / /| | | |\n"
    "|  _| |  _ <| |___| |___\\ V / | |_| |\n"
    "|_|   |_| \\_\\_____|_____|\\_/   \\___/ ";

[[noreturn]] void run() {
  // Printed before anything can fail, so it shows even without a configuration file.
  termstyle::New().ColorGreen().Println(kArt, kVersion, " built with ", FRELVO_TOOLCHAIN);
  watch::Start();
}

void runAction(Command&, const std::vector<std::string>&) {
  run();
}

}  // namespace

// "frelo" is the fixed text of this help line, spelled so on purpose.
Command runCmd("run", "Start app by frelo", runAction);

}  // namespace frelvo::cmd
