// What git ignores, asked of git itself: one `git check-ignore` process kept
// for the tool's life, so that every rule git has (.gitignore files at every
// depth, .git/info/exclude, core.excludesFile, negation, anchoring,
// directory-only patterns, `**`, escapes) applies exactly as git applies it.
#pragma once

#include <cstdint>
#include <map>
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

  // A question asked and not yet answered. Several may be under way: git
  // answers them in the order they were asked.
  class Pending {
   public:
    ~Pending();  // the answer of one never taken is dropped as it comes
    Pending(Pending&& other) noexcept
        : checker_(other.checker_),
          id_(std::exchange(other.id_, 0)),
          index_(std::move(other.index_)),
          count_(other.count_) {}
    Pending& operator=(Pending&&) = delete;
    // Waits for git's answer: Ignored's. Once only.
    std::vector<bool> Answers();

   private:
    friend class Checker;
    Pending(Checker* checker, uint64_t id, std::vector<size_t> index, size_t count)
        : checker_(checker), id_(id), index_(std::move(index)), count_(count) {}
    Checker* checker_;
    uint64_t id_;                // the question's, or 0 when git was not asked
    std::vector<size_t> index_;  // which paths went to git, in order
    size_t count_;               // how many paths were asked about
  };

  // For each path (absolute, or relative to wd) whether git ignores it. A
  // path outside the work tree, or the tree's top itself, is not ignored;
  // so is every path once git has ended, which is logged once. A tracked
  // file is not ignored, as for git. Callable from several threads.
  std::vector<bool> Ignored(const std::vector<std::string>& paths) { return Ask(paths).Answers(); }
  // Ignored in two steps: sends what the socket takes at once, and reads
  // what git has answered so far, so that git works while the caller does.
  Pending Ask(const std::vector<std::string>& paths);

  // The work tree's top directory, as git reports it.
  const std::string& Top() const { return top_; }

 private:
  Checker(std::string wd, std::string top, int fd, int pid)
      : wd_(std::move(wd)), top_(std::move(top)), fd_(fd), pid_(pid) {}
  struct Question {
    size_t want;            // records to read
    std::vector<bool> got;  // read so far
    uint64_t sentEnd;       // sent_ once the whole question is sent
    uint64_t minEnd;        // received_ is at least this once it is answered
    bool dropped = false;
  };
  // Sends and reads without waiting, as far as the socket allows.
  bool pumpNow();
  // Sends and reads until question id is answered; false when git has ended.
  bool pumpUntil(uint64_t id);
  bool sendSome();  // what the socket takes now; false when git has ended
  // Takes n bytes of git's answers; false on more answers than questions.
  bool parse(const char* buf, size_t n);
  void ended();  // git has ended: logged once, and nothing is ignored from now on

  std::mutex mu_;
  const std::string wd_, top_;
  int fd_;         // our end of the socket pair that is git's input and output, close-on-exec
  const int pid_;  // git's pid, > 0
  bool dead_ = false;
  // Questions in the order asked, from the oldest one not taken.
  std::map<uint64_t, Question> questions_;
  uint64_t nextId_ = 1;
  uint64_t answering_ = 1;  // the question git's next record answers
  std::string send_;        // what is still to send, from sendAt_ on
  size_t sendAt_ = 0;
  uint64_t sent_ = 0, queued_ = 0, received_ = 0, minQueued_ = 0;  // bytes, from the start
  // The record being read: the field so far, how many fields it has, its pattern.
  std::string field_, pattern_;
  int fields_ = 0;
};

}  // namespace frelvo::gitignore
