// The command-line framework: selection, flag parsing, help and usage texts, error reports.
#include "cmd/command.h"

#include <unistd.h>

#include <algorithm>

#include "cmd/suggest.h"
#include "platform/log.h"
#include "platform/quote.h"

namespace frelvo::cmd {

namespace {

constexpr size_t kMinNamePadding = 11;

// A word that the search treats as a flag carrying the next word as its value: no flag is
// known while selecting, so none can be told to stand alone.
bool takesValue(std::string_view s) {
  if (s.find('=') != std::string_view::npos) {
    return false;
  }
  return s.starts_with("--") || (s.size() == 2 && s[0] == '-');
}

// Index of the first word that can name a command, or args.size() when none is left.
size_t firstCommandWord(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") {
      break;
    }
    if (takesValue(s)) {
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') {
      return i;
    }
  }
  return args.size();
}

std::string trimTrailingSpace(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\n\v\f\r");
  return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
}

platform::Error parseBool(std::string_view value, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
    out = true;
    return {};
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
    out = false;
    return {};
  }
  return platform::Errorf("invalid argument {} for {} flag: parsing {}: invalid syntax",
                          platform::Quote(value), platform::Quote("-h, --help"),
                          platform::Quote(value));
}

struct Parsed {
  bool help = false;
  std::vector<std::string> args;
  platform::Error err;
};

// Parses the words left for the selected command, whose only flag is the help flag. The first
// malformed or unknown flag stops the parse.
Parsed parseFlags(const std::vector<std::string>& words) {
  Parsed p;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view s = words[i];
    if (s.size() < 2 || s[0] != '-') {
      p.args.emplace_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        p.args.insert(p.args.end(), words.begin() + static_cast<long>(i) + 1, words.end());
        break;
      }
      std::string_view name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') {
        p.err = platform::Errorf("bad flag syntax: {}", s);
        return p;
      }
      size_t eq = name.find('=');
      if (name.substr(0, eq) != "help") {
        p.err = platform::Errorf("unknown flag: --{}", name.substr(0, eq));
        return p;
      }
      if (eq == std::string_view::npos) {
        p.help = true;
        continue;
      }
      p.err = parseBool(name.substr(eq + 1), p.help);
      if (p.err) {
        return p;
      }
      continue;
    }
    // A group of one-letter flags; indices keep a long group linear.
    for (size_t j = 1; j < s.size(); ++j) {
      if (s[j] != 'h') {
        p.err =
            platform::Errorf("unknown shorthand flag: {} in -{}",
                             platform::QuoteRune(static_cast<unsigned char>(s[j])), s.substr(j));
        return p;
      }
      if (s.size() - j > 2 && s[j + 1] == '=') {
        p.err = parseBool(s.substr(j + 2), p.help);
        if (p.err) {
          return p;
        }
        break;
      }
      p.help = true;
    }
  }
  return p;
}

}  // namespace

Command::~Command() {
  for (Command* c : commands_) {
    if (c->parent_ == this) {
      c->parent_ = nullptr;
    }
  }
}

void Command::AddCommand(Command* sub) {
  sub->parent_ = this;
  commands_.push_back(sub);
}

std::string_view Command::Name() const {
  std::string_view u = use;
  return u.substr(0, u.find(' '));
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) {
    return std::string(Name());
  }
  return parent_->CommandPath() + " " + std::string(Name());
}

Command* Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) {
    c = c->parent_;
  }
  return c;
}

Command* Command::findNext(std::string_view name) const {
  for (Command* c : commands_) {
    if (c->Name() == name) {
      return c;
    }
  }
  return nullptr;
}

Command::Found Command::Find(const std::vector<std::string>& args) {
  Command* cur = this;
  std::vector<std::string> rest = args;
  for (;;) {
    size_t i = firstCommandWord(rest);
    if (i == rest.size()) {
      break;
    }
    Command* next = cur->findNext(rest[i]);
    if (next == nullptr) {
      break;
    }
    rest.erase(rest.begin() + static_cast<long>(i));
    cur = next;
  }
  Found found{cur, std::move(rest), {}};
  // Only the root refuses positional arguments; a subcommand ignores its left-over words.
  if (cur->parent_ == nullptr && !cur->commands_.empty()) {
    size_t i = firstCommandWord(found.args);
    if (i < found.args.size()) {
      const std::string& word = found.args[i];
      std::string suggestions;
      for (const std::string& s : cur->SuggestionsFor(word)) {
        suggestions += "\t" + s + "\n";
      }
      if (!suggestions.empty()) {
        suggestions = "\n\nDid you mean this?\n" + suggestions;
      }
      found.err = platform::Errorf("unknown command {} for {}{}", platform::Quote(word),
                                   platform::Quote(cur->CommandPath()), suggestions);
    }
  }
  return found;
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string_view> names;
  for (const Command* c : commands_) {
    if (c != helpCmd_.get()) {
      names.push_back(c->Name());
    }
  }
  return SuggestedNames(typed, names);
}

std::string Command::UsageString() const {
  return usageText(true);
}

std::string Command::usageText(bool withHelpFlag) const {
  std::string out = "Usage:\n  ";
  std::string useLine = parent_ == nullptr ? use : parent_->CommandPath() + " " + use;
  if (withHelpFlag && useLine.find("[flags]") == std::string::npos) {
    useLine += " [flags]";
  }
  out += useLine + "\n";
  if (!commands_.empty()) {
    out += "  " + CommandPath() + " [command]\n";
    std::vector<const Command*> sorted(commands_.begin(), commands_.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    size_t width = kMinNamePadding;
    for (const Command* c : sorted) {
      width = std::max(width, c->Name().size());
    }
    out += "\nAvailable Commands:\n";
    for (const Command* c : sorted) {
      std::string name(c->Name());
      name.resize(width, ' ');
      out += "  " + name + " " + c->shortDesc + "\n";
    }
  }
  if (withHelpFlag) {
    out += "\nFlags:\n  -h, --help   help for " + std::string(Name()) + "\n";
  }
  if (!commands_.empty()) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpString() const {
  const std::string& desc = longDesc.empty() ? shortDesc : longDesc;
  std::string out;
  if (!desc.empty()) {
    out = trimTrailingSpace(desc) + "\n\n";
  }
  return out + UsageString();
}

void Command::Help() const {
  platform::WriteAll(STDOUT_FILENO, HelpString());
}

void Command::InitDefaultHelpCmd() {
  if (commands_.empty() || helpCmd_ != nullptr) {
    return;
  }
  helpCmd_ =
      std::make_unique<Command>("help [command]", "Help about any command", &Command::helpAction);
  helpCmd_->longDesc = "Help provides help for any command in the application.\nSimply type " +
                       std::string(Name()) + " help [path to command] for full details.";
  AddCommand(helpCmd_.get());
}

platform::Error Command::Execute(const std::vector<std::string>& args) {
  InitDefaultHelpCmd();
  Found found = Find(args);
  if (found.err) {
    platform::WriteAll(STDERR_FILENO, "Error: " + found.err.text() + "\nRun '" +
                                          found.cmd->CommandPath() + " --help' for usage.\n");
    return found.err;
  }
  platform::Error err = found.cmd->execute(found.args);
  if (err) {
    platform::WriteAll(STDERR_FILENO,
                       "Error: " + err.text() + "\n" + found.cmd->UsageString() + "\n");
  }
  return err;
}

platform::Error Command::execute(const std::vector<std::string>& args) {
  Parsed p = parseFlags(args);
  if (p.err) {
    return p.err;
  }
  if (p.help || action == nullptr) {
    Help();
    return {};
  }
  action(*this, p.args);
  return {};
}

// Shows the help of the command named by the words, or the unknown topic with the root's usage.
void Command::helpAction(Command& cmd, const std::vector<std::string>& args) {
  Command* r = cmd.root();
  Found found = r->Find(args);
  if (found.err) {
    std::string topic;
    for (const std::string& w : args) {
      topic += (topic.empty() ? "" : " ") + platform::QuoteBackquoted(w);
    }
    // A command has its help flag once it is executed or is a help topic; the root here is
    // neither, so its usage names no flags.
    platform::WriteAll(STDERR_FILENO, "Unknown help topic [" + topic + "]\n" + r->usageText(false));
    return;
  }
  found.cmd->Help();
}

}  // namespace frelvo::cmd
