// The command line of the built binary: help, usage, version, errors and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/harness.h"

namespace frelvo::e2e {
namespace {

const std::string kCommands =
    "Available Commands:\n"
    "  help        Help about any command\n"
    "  initconf    Initialize .frelvo.toml config of Frelvo\n"
    "  run         Start app by frelo\n"
    "  version     Print the version number of Frelvo\n";

const std::string kHint = "Use \"frelvo [command] --help\" for more information about a command.\n";

const std::string kRootUsage = "Usage:\n  frelvo [flags]\n  frelvo [command]\n\n" + kCommands +
                               "\nFlags:\n  -h, --help   help for frelvo\n\n" + kHint;

// Without the help flag attached: what follows "Unknown help topic".
const std::string kRootShortUsage =
    "Usage:\n  frelvo\n  frelvo [command]\n\n" + kCommands + "\n" + kHint;

const std::string kRootHelp =
    "A cross platform hot compilation tool written by the frelvo developers.\n"
    "Complete documentation is available at " FRELVO_DOC_ADDRESS "\n\n" +
    kRootUsage;

std::string subUsage(const std::string& name) {
  return "Usage:\n  frelvo " + name + " [flags]\n\nFlags:\n  -h, --help   help for " + name + "\n";
}

const std::string kRunHelp = "Start app by frelo\n\n" + subUsage("run");

// A flag error: the report with the selected command's usage, then the log line.
std::string flagError(const std::string& text, const std::string& usage) {
  return "Error: " + text + "\n" + usage + "\nTS " + text + "\n";
}

// An unknown command, the word given as quoted in the text: the report with the hint instead of
// a usage, then the log line.
std::string unknownCommand(const std::string& quoted, const std::string& proposals = "") {
  std::string text = "unknown command " + quoted + " for \"frelvo\"";
  if (!proposals.empty()) {
    text += "\n\nDid you mean this?\n" + proposals;
  }
  return "Error: " + text + "\nRun 'frelvo --help' for usage.\nTS " + text + "\n";
}

std::string hexByte(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
}

struct Case {
  std::vector<std::string> args;
  std::string out, err;
  int status;
};

// The command line for failure messages, bytes outside printable ASCII in hex.
std::string describe(const std::vector<std::string>& args) {
  std::string out = "frelvo";
  for (const auto& a : args) {
    out += " '";
    for (unsigned char c : a.substr(0, 40)) {
      out += c >= ' ' && c < 0x7f ? std::string(1, static_cast<char>(c)) : hexByte(c);
    }
    out += "'";
  }
  return out;
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result r = RunFrelvo(c.args);
    EXPECT_EQ(r.out, c.out) << describe(c.args);
    EXPECT_EQ(MaskTimes(r.err), c.err) << describe(c.args);
    EXPECT_EQ(r.status, c.status) << describe(c.args);
  }
}

TEST(CliTest, HelpAndVersion) {
  check({
      {{}, kRootHelp, "", 0},
      {{"-h"}, kRootHelp, "", 0},
      {{"--help"}, kRootHelp, "", 0},
      {{"help"}, kRootHelp, "", 0},
      {{"-h", "run"}, kRootHelp, "", 0},  // "-h" takes "run" as its value in the search
      {{"--", "run"}, kRootHelp, "", 0},  // the root's action ignores its arguments
      {{"version"}, "v1.0.8\n", "", 0},
      {{"version", "extra"}, "v1.0.8\n", "", 0},
      {{"run", "-h"}, kRunHelp, "", 0},
      {{"help", "run", "extra"}, kRunHelp, "", 0},
      {{"initconf", "--help=true"},
       "Initialize .frelvo.toml config of Frelvo\n\n" + subUsage("initconf"),
       "",
       0},
      {{"help", "help"},
       "Help provides help for any command in the application.\n"
       "Simply type frelvo help [path to command] for full details.\n\n"
       "Usage:\n  frelvo help [command] [flags]\n\n"
       "Flags:\n  -h, --help   help for help\n",
       "",
       0},
  });
}

TEST(CliTest, UnknownHelpTopic) {
  check({
      {{"help", "foo", "bar"}, "", "Unknown help topic [`foo` `bar`]\n" + kRootShortUsage, 0},
      {{"help", "a`b"}, "", "Unknown help topic [\"a`b\"]\n" + kRootShortUsage, 0},
      {{"help", "\xff", "a\nb", "", "tab\there"},
       "",
       "Unknown help topic [\"\\xff\" \"a\\nb\" `` `tab\there`]\n" + kRootShortUsage,
       0},
  });
}

TEST(CliTest, UnknownCommand) {
  check({
      {{"RUN"}, "", unknownCommand(R"("RUN")", "\trun\n"), 1},
      {{"rn"}, "", unknownCommand(R"("rn")", "\trun\n"), 1},
      {{"ver"}, "", unknownCommand(R"("ver")", "\tversion\n"), 1},
      {{"in"}, "", unknownCommand(R"("in")", "\trun\n\tinitconf\n"), 1},
      {{"completion"}, "", unknownCommand(R"("completion")"), 1},
      {{"__complete"}, "", unknownCommand(R"("__complete")"), 1},
      {{"rn", "--x"},
       "",
       unknownCommand(R"("rn")", "\trun\n"),
       1},  // the word is met before the flag
  });
}

TEST(CliTest, FlagErrors) {
  check({
      {{"--version"}, "", flagError("unknown flag: --version", kRootUsage), 1},
      {{"run", "--x"}, "", flagError("unknown flag: --x", subUsage("run")), 1},
      {{"-x"}, "", flagError("unknown shorthand flag: 'x' in -x", kRootUsage), 1},
      {{"---x"}, "", flagError("bad flag syntax: ---x", kRootUsage), 1},
      {{"--=x"}, "", flagError("bad flag syntax: --=x", kRootUsage), 1},
      {{"--help=maybe"},
       "",
       flagError(
           "invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax",
           kRootUsage),
       1},
      {{"version", "-hv"},
       "",
       flagError("unknown shorthand flag: 'v' in -v", subUsage("version")),
       1},
  });
}

TEST(CliTest, BadBytes) {
  std::string longWord(100000, 'x');
  check({
      {{"\xff\xfe"}, "", unknownCommand(R"("\xff\xfe")"), 1},
      {{"r\tn"}, "", unknownCommand(R"("r\tn")", "\trun\n"), 1},
      {{"\x1b[31m"}, "", unknownCommand(R"("\x1b[31m")"), 1},
      {{longWord}, "", unknownCommand("\"" + longWord + "\""), 1},
      {{"--" + longWord}, "", flagError("unknown flag: --" + longWord, kRootUsage), 1},
      {{"-\xe9"}, "", flagError("unknown shorthand flag: '\xc3\xa9' in -\xe9", kRootUsage), 1},
      {{"-\x7f"}, "", flagError("unknown shorthand flag: '\\x7f' in -\x7f", kRootUsage), 1},
      {{"--\xff=1"}, "", flagError("unknown flag: --\xff", kRootUsage), 1},
  });
}

TEST(CliTest, RunPrintsTheBannerFirst) {
  const std::string banner =
      "\x1b[32m\n"
      " _____ ____  _____ _  __     __ ___  \n"
      "|  ___|  _ \\| ____| | \\ \\   / // _ \\ \n"
      "| |_  | |_) |  _| | |  \\ \\ / /| | | |\n"
      "|  _| |  _ <| |___| |___\\ V / | |_| |\n"
      "|_|   |_| \\_\\_____|_____|\\_/   \\___/ v1.0.8 built with " FRELVO_TOOLCHAIN "\x1b[0m\n";
  // No configuration in an empty directory: watching cannot start and the tool ends with a
  // fatal line, after the banner.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"run", "--help=false"}, {"run", "extra", "words"}}) {
    TempDir dir;
    Result r = RunFrelvo(args, dir.path());
    EXPECT_EQ(r.out.substr(0, banner.size()), banner) << describe(args);
    EXPECT_EQ(r.status, 1) << describe(args);
  }
}

TEST(CliTest, InitconfHelpWritesNoFile) {
  TempDir dir;
  Result r = RunFrelvo({"initconf", "-h"}, dir.path());
  EXPECT_EQ(r.out, "Initialize .frelvo.toml config of Frelvo\n\n" + subUsage("initconf"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace frelvo::e2e
