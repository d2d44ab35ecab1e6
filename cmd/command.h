// The command-line framework: command records, selection, the help flag and command, and the
// help, usage and error texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace frelvo::cmd {

// A node of the command tree. The records of the subcommands are long-lived values that a root
// refers to; a record belongs to one tree at a time.
class Command {
 public:
  // Receives the command and the positional arguments left after flag parsing.
  using Action = void (*)(Command& cmd, const std::vector<std::string>& args);

  Command(std::string use, std::string shortDesc, Action action)
      : use(std::move(use)), shortDesc(std::move(shortDesc)), action(action) {}
  // Detaches the subcommands, which outlive the root that a call of RootCmd makes.
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // the name, optionally followed by argument words
  std::string shortDesc;
  std::string longDesc;  // optional; the help shows shortDesc when empty
  Action action;

  // Appends sub to the subcommands, which keep the order of addition.
  void AddCommand(Command* sub);

  // The use text up to its first blank.
  std::string_view Name() const;
  // The names from the root down to this command, separated by blanks.
  std::string CommandPath() const;
  const std::vector<Command*>& Commands() const { return commands_; }

  // The result of command selection: the command found, the words left once the names of the
  // commands on the way were removed, and the "unknown command" error when the search stopped
  // at the root with a word left over.
  struct Found {
    Command* cmd;
    std::vector<std::string> args;
    platform::Error err;
  };
  // Selects a command below this one by the words of a command line. Flags are not parsed here:
  // a word "--name" or "-x" without "=" is taken to carry the next word as its value.
  Found Find(const std::vector<std::string>& args);

  // The subcommands that SuggestedNames proposes for the typed word, in order of addition. The
  // help command is never proposed.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

  // The usage text and the help text (description, empty line, usage) as an executed command
  // or a help topic shows them, with its help flag.
  std::string UsageString() const;
  std::string HelpString() const;
  // Writes HelpString to standard output.
  void Help() const;

  // Adds the help command "help [command]" when this command has subcommands and no help command
  // yet. Execute calls it.
  void InitDefaultHelpCmd();

  // Runs the tree with the words after the program name. Must be called on the root; adds the
  // help command first when the root has subcommands. Help goes to standard output and error
  // reports to standard error; the returned error (empty after help output and after an action
  // that returned) is one that the framework has already reported.
  platform::Error Execute(const std::vector<std::string>& args);

 private:
  Command* root();
  Command* findNext(std::string_view name) const;
  platform::Error execute(const std::vector<std::string>& args);
  // The usage text, with the help flag or without it as for a command not yet executed.
  std::string usageText(bool withHelpFlag) const;
  static void helpAction(Command& cmd, const std::vector<std::string>& args);

  Command* parent_ = nullptr;
  std::vector<Command*> commands_;
  std::unique_ptr<Command> helpCmd_;  // made by the framework, owned by the root
};

}  // namespace frelvo::cmd
