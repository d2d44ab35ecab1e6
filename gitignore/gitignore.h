// What git ignores, asked of git itself: one `git check-ignore` process kept
// for the tool's life, so that every rule git has (.gitignore files at every
// depth, .git/info/exclude, core.excludesFile, negation, anchoring,
// directory-only patterns, `**`, escapes) applies exactly as git applies it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace frelvo::gitignore {

class Checker {
 public:
  // Starts git in the work tree that holds wd (an absolute directory). The
  // ignore files are read by git as it starts; an edit of them counts from
  // the next start. Errors: the lookup of git ("exec: \"git\": executable
  // file not found in $PATH"), or "not in a git work tree: TEXT" with what
  // git said.
  static std::pair<std::unique_ptr<Checker>, platform::Error> Start(const std::string& wd);

  ~Checker();  // ends git's input and reaps it
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // A question sent, or being sent, and not yet answered. It has the checker
  // to itself until it is answered or dropped.
  class Pending {
   public:
    ~Pending();  // takes the answer, unread, so the next question reads its own
    Pending(Pending&&) = default;
    // Waits for git's answer: Ignored's.
    std::vector<bool> Answers();

   private:
    friend class Checker;
    Pending(Checker* checker, std::unique_lock<std::mutex> lock, std::vector<size_t> index,
            size_t count)
        : checker_(checker), lock_(std::move(lock)), index_(std::move(index)), result_(count) {}
    Checker* checker_;
    std::unique_lock<std::mutex> lock_;  // unset once answered, or when git was not asked
    std::vector<size_t> index_;          // which paths went to git, in order
    std::vector<bool> result_;
  };

  // For each path (absolute, or relative to wd) whether git ignores it. A
  // path outside the work tree, or the tree's top itself, is not ignored;
  // so is every path once git has ended, which is logged once. A tracked
  // file is not ignored, as for git. Callable from several threads.
  std::vector<bool> Ignored(const std::vector<std::string>& paths) { return Ask(paths).Answers(); }
  // Ignored in two steps: sends what the socket takes at once, so the caller
  // can work while git answers.
  Pending Ask(const std::vector<std::string>& paths);

  // The work tree's top directory, as git reports it.
  const std::string& Top() const { return top_; }

 private:
  Checker(std::string wd, std::string top, int fd, int pid)
      : wd_(std::move(wd)), top_(std::move(top)), fd_(fd), pid_(pid) {}
  // Queues the paths (each followed by NUL) and sends what fits now.
  void begin(const std::vector<std::string>& asked);
  // Sends the rest and reads count records, one per path, both at once, so
  // that neither side blocks on a full socket; false when git has ended.
  bool finish(size_t count, std::vector<bool>& out);

  std::mutex mu_;
  const std::string wd_, top_;
  int fd_;         // our end of the socket pair that is git's input and output, close-on-exec
  const int pid_;  // git's pid, > 0
  bool dead_ = false;
  // The question under way: what is to send, how much is sent, how many
  // bytes of answer are sure to come yet.
  std::string send_;
  size_t sent_ = 0, minLeft_ = 0;
};

}  // namespace frelvo::gitignore
