// What git ignores, asked of git itself: `git check-ignore` processes kept
// for the tool's life, so that every rule git has (.gitignore files at every
// depth, .git/info/exclude, core.excludesFile, negation, anchoring,
// directory-only patterns, `**`, escapes) applies exactly as git applies it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace frelvo::gitignore {

// One `git check-ignore` process and the questions under way with it.
class Channel;

// The paths in git's index, read once: git never ignores one of them, nor a
// directory that holds one.
class Tracked {
 public:
  // names: what `git ls-files -z` printed, relative to the work tree's top.
  explicit Tracked(std::string names);
  Tracked() = default;
  // Whether rel (relative to the top) is in the index or has an entry below it.
  bool Covers(std::string_view rel) const;

 private:
  std::string_view at(uint32_t start) const { return names_.data() + start; }
  std::string names_;             // the names, each ended by NUL
  std::vector<uint32_t> starts_;  // where each begins, in byte order of names
};

class Checker {
 public:
  // Starts git in the work tree that holds wd (an absolute directory). The
  // ignore files and the index are read as it starts; an edit of them counts
  // from the next start. Errors: the lookup of git ("exec: \"git\":
  // executable file not found in $PATH"), or "not in a git work tree: TEXT"
  // with what git said.
  static std::pair<std::unique_ptr<Checker>, platform::Error> Start(const std::string& wd);

  ~Checker();  // ends git's input and reaps it
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // A question asked and not yet answered. Several may be under way: each
  // git answers them in the order they were asked.
  class Pending {
   public:
    ~Pending();  // the answer of one never taken is dropped as it comes
    Pending(Pending&& other) noexcept
        : checker_(other.checker_),
          channel_(other.channel_),
          id_(std::exchange(other.id_, 0)),
          index_(std::move(other.index_)),
          count_(other.count_) {}
    Pending& operator=(Pending&&) = delete;
    // Waits for git's answer: Ignored's. Once only.
    std::vector<bool> Answers();

   private:
    friend class Checker;
    Pending(Checker* checker, Channel* channel, uint64_t id, std::vector<size_t> index,
            size_t count)
        : checker_(checker), channel_(channel), id_(id), index_(std::move(index)), count_(count) {}
    Checker* checker_;
    Channel* channel_;           // the git asked, when id_ is not 0
    uint64_t id_;                // the question's, or 0 when git was not asked
    std::vector<size_t> index_;  // which paths went to git, in order
    size_t count_;               // how many paths were asked about
  };

  // For each path (absolute, or relative to wd) whether git ignores it. A
  // path outside the work tree, or the tree's top itself, is not ignored;
  // so is every path once git has ended, which is logged once. A tracked
  // file is not ignored, nor a directory that holds one, as for git.
  // Callable from several threads.
  std::vector<bool> Ignored(const std::vector<std::string>& paths) { return Ask(paths).Answers(); }
  // Ignored in two steps: sends what the socket takes at once, and reads
  // what git has answered so far, so that git works while the caller does.
  Pending Ask(const std::vector<std::string>& paths);

  // The work tree's top directory, as git reports it.
  const std::string& Top() const { return top_; }

 private:
  Checker(std::string wd, std::string top, std::string git, std::unique_ptr<Channel> prompt,
          Tracked tracked);
  Channel* channelFor(size_t paths);
  void ended();  // a git has ended: logged once, and nothing is ignored from now on

  std::mutex mu_;
  // wd_ as given (perhaps through a symbolic link, as a shell's PWD), its real path, git's top.
  const std::string wd_, real_, top_;
  const std::string git_;  // the path git was started from
  // Small questions go to a git that writes each answer at once; large ones
  // to a second, started when first needed, that writes its answers in
  // blocks and is made to write out the rest when they are waited for.
  std::unique_ptr<Channel> prompt_, batched_;
  const Tracked tracked_;
  bool dead_ = false;
};

}  // namespace frelvo::gitignore
