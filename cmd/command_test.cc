// The framework: selection, suggestions on the tree, flag parsing, help and error output.
#include "cmd/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "cmd/cmd.h"
#include "platform/quote.h"
#include "tests/support/capture.h"

namespace frelvo::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::string printable(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += platform::Quote(w) + " ";
  }
  return out;
}

TEST(SuggestionsTest, Table) {
  auto root = RootCmd();
  root->InitDefaultHelpCmd();
  struct {
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {"rn", {"run"}},
      {"RUN", {"run"}},                // proposals ignore case
      {"r", {"run"}},                  // distance and prefix: proposed once
      {"ver", {"version"}},            // prefix only
      {"VERSI", {"version"}},          // prefix, ignoring case
      {"verison", {"version"}},        // distance 2
      {"vsio", {}},                    // distance 3
      {"in", {"run", "initconf"}},     // in order of addition, not sorted
      {"hepl", {}},                    // help is never proposed
      {"completion", {}},              // no completion command
      {"\xc4\xb0NITC", {"initconf"}},  // U+0130 lower-cases to "i"
      {"ru\xff", {}},                  // an invalid byte lower-cases to U+FFFD, three bytes
      {std::string(100000, 'r'), {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(root->SuggestionsFor(c.typed), ElementsAreArray(c.want))
        << platform::Quote(c.typed.substr(0, 20));
  }
}

TEST(FindTest, Selection) {
  auto root = RootCmd();
  root->InitDefaultHelpCmd();
  struct {
    std::vector<std::string> args;
    std::string wantPath;
    std::vector<std::string> wantArgs;
  } cases[] = {
      {{}, "frelvo", {}},
      {{"run"}, "frelvo run", {}},
      {{"version", "extra"}, "frelvo version", {"extra"}},
      {{"run", "run"}, "frelvo run", {"run"}},            // a subcommand ignores left-over words
      {{"-h", "run"}, "frelvo", {"-h", "run"}},           // "-h" takes "run" as its value
      {{"--x", "run"}, "frelvo", {"--x", "run"}},         // so does any long flag without "="
      {{"--", "run"}, "frelvo", {"--", "run"}},           // "--" ends the search
      {{"-x", "--", "run"}, "frelvo run", {"-x", "--"}},  // "--" as a flag's value ends nothing
      {{"--help=false", "run"}, "frelvo run", {"--help=false"}},
      {{"-hx", "run"}, "frelvo run", {"-hx"}},  // not a one-letter flag: no value
      {{"", "-", "run", "-h"}, "frelvo run", {"", "-", "-h"}},
      {{"-h"}, "frelvo", {"-h"}},  // a flag at the end takes nothing
      {{"help", "run", "extra"}, "frelvo help", {"run", "extra"}},
      {{"help", "-h"}, "frelvo help", {"-h"}},
  };
  for (const auto& c : cases) {
    Command::Found f = root->Find(c.args);
    EXPECT_EQ(f.cmd->CommandPath(), c.wantPath) << printable(c.args);
    EXPECT_EQ(f.args, c.wantArgs) << printable(c.args);
    EXPECT_FALSE(f.err) << printable(c.args) << f.err.text();
  }
}

TEST(FindTest, UnknownCommand) {
  auto root = RootCmd();
  root->InitDefaultHelpCmd();
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"RUN"}, "unknown command \"RUN\" for \"frelvo\"\n\nDid you mean this?\n\trun\n"},
      {{"in"}, "unknown command \"in\" for \"frelvo\"\n\nDid you mean this?\n\trun\n\tinitconf\n"},
      {{"completion"}, "unknown command \"completion\" for \"frelvo\""},
      {{"-h", "run", "rn"}, "unknown command \"rn\" for \"frelvo\"\n\nDid you mean this?\n\trun\n"},
      {{"--x=1", "rnu", "run"},
       "unknown command \"rnu\" for \"frelvo\"\n\nDid you mean this?\n\trun\n"},
      {{"a\tb\xff`"}, "unknown command \"a\\tb\\xff`\" for \"frelvo\""},
  };
  for (const auto& c : cases) {
    Command::Found f = root->Find(c.args);
    EXPECT_EQ(f.cmd, root.get()) << printable(c.args);
    ASSERT_TRUE(f.err) << printable(c.args);
    EXPECT_EQ(f.err.text(), c.want);
  }
}

// Runs fn and returns what it wrote to standard output and error.
struct Captured {
  std::string out, err;
};
Captured capture(const std::function<void()>& fn) {
  testing::Capture out(STDOUT_FILENO), err(STDERR_FILENO);
  fn();
  return {out.Stop(), err.Stop()};
}

// A tree of its own whose actions record what they receive.
std::vector<std::string> calls;
void record(Command& cmd, const std::vector<std::string>& args) {
  calls.push_back(cmd.CommandPath() + ":" + printable(args));
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    root_.AddCommand(&serve_);
    root_.AddCommand(&long_);
  }
  Captured run(const std::vector<std::string>& args) {
    return capture([&] { err_ = root_.Execute(args); });
  }

  Command root_{"app", "An app", record};
  Command serve_{"serve", "Serve it", record};
  Command long_{"averyverylongname <file>", "Long one", record};
  platform::Error err_;
};

TEST_F(ExecuteTest, ActionGetsPositionalArguments) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"serve", "a", "--", "-b", "--help"}, "app serve:\"a\" \"-b\" \"--help\" "},
      {{"serve", "--help=false", "x"}, "app serve:\"x\" "},
      {{"serve", "-h=0", "-", ""}, "app serve:\"-\" \"\" "},
      {{"serve", "--help", "--help=F"}, "app serve:"},  // the last value wins
      {{"--", "serve"}, "app:\"serve\" "},
  };
  for (const auto& c : cases) {
    calls.clear();
    Captured got = run(c.args);
    EXPECT_FALSE(err_) << printable(c.args);
    EXPECT_THAT(calls, ElementsAre(c.want)) << printable(c.args);
    EXPECT_EQ(got.out + got.err, "") << printable(c.args);
  }
}

TEST_F(ExecuteTest, HelpPadsToTheLongestName) {
  Captured got = run({"-h"});
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_FALSE(err_);
  EXPECT_EQ(got.out,
            "An app\n\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n\n"
            "Available Commands:\n"
            "  averyverylongname Long one\n"
            "  help              Help about any command\n"
            "  serve             Serve it\n\n"
            "Flags:\n"
            "  -h, --help   help for app\n\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  EXPECT_EQ(got.err, "");
}

TEST_F(ExecuteTest, UseTextWithArgumentWords) {
  Captured got = run({"help", "averyverylongname"});
  EXPECT_EQ(got.out,
            "Long one\n\n"
            "Usage:\n"
            "  app averyverylongname <file> [flags]\n\n"
            "Flags:\n"
            "  -h, --help   help for averyverylongname\n");
}

TEST_F(ExecuteTest, FlagErrorsStopBeforeTheAction) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"serve", "-h", "--x"}, "unknown flag: --x"},  // an error wins over an earlier -h
      {{"serve", "--x=1"}, "unknown flag: --x"},
      {{"serve", "-hhx"}, "unknown shorthand flag: 'x' in -x"},
      {{"serve", "-xh"}, "unknown shorthand flag: 'x' in -xh"},
      {{"serve", "-h="}, "unknown shorthand flag: '=' in -="},
      {{"serve", "-=h"}, "unknown shorthand flag: '=' in -=h"},
      {{"serve", "-\xe9t"}, "unknown shorthand flag: '\xc3\xa9' in -\xe9t"},  // the byte as a rune
      {{"serve", "-\nq"}, "unknown shorthand flag: '\\n' in -\nq"},
      {{"serve", "--="}, "bad flag syntax: --="},
      {{"serve", "--help="},
       "invalid argument \"\" for \"-h, --help\" flag: parsing \"\": invalid syntax"},
      {{"serve", "-h=yes"},
       "invalid argument \"yes\" for \"-h, --help\" flag: parsing \"yes\": invalid syntax"},
      {{"serve", "--help=tRUE"},
       "invalid argument \"tRUE\" for \"-h, --help\" flag: parsing \"tRUE\": invalid syntax"},
  };
  for (const auto& c : cases) {
    calls.clear();
    Captured got = run(c.args);
    ASSERT_TRUE(err_) << printable(c.args);
    EXPECT_EQ(err_.text(), c.want);
    EXPECT_THAT(calls, IsEmpty()) << printable(c.args);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "Error: " + c.want +
                  "\nUsage:\n  app serve [flags]\n\nFlags:\n  -h, --help   help for serve\n\n");
  }
}

TEST_F(ExecuteTest, LongShorthandGroup) {
  // A hundred thousand letters are parsed in linear time; the error quotes the rest of the word.
  std::string word = "-" + std::string(100000, 'h') + "z" + std::string(100000, 'h');
  run({"serve", word});
  ASSERT_TRUE(err_);
  EXPECT_EQ(err_.text(), "unknown shorthand flag: 'z' in -z" + std::string(100000, 'h'));
}

TEST_F(ExecuteTest, UnknownTopicShowsTheRootUsageWithoutFlags) {
  run({"-h"});  // an earlier execution of the root leaves nothing behind
  Captured got = run({"help", "nothing"});
  EXPECT_EQ(got.err,
            "Unknown help topic [`nothing`]\n"
            "Usage:\n"
            "  app\n"
            "  app [command]\n\n"
            "Available Commands:\n"
            "  averyverylongname Long one\n"
            "  help              Help about any command\n"
            "  serve             Serve it\n\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

}  // namespace
}  // namespace frelvo::cmd
