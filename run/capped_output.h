// A build's output kept within a bound, however much it prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace frelvo::run {

// Keeps the first and the last limit bytes of what is appended; what lies
// between is counted and left out. A build that prints without end (a loop,
// `yes`) so costs at most three times limit, and its first lines (where the
// compiler's errors are) and its last ones stay.
class CappedOutput {
 public:
  explicit CappedOutput(size_t limit = kDefaultLimit) : limit_(limit) {}

  void Append(std::string_view data);
  // Everything appended when it was at most twice limit; else the first
  // limit bytes, the line "\n[frelvo: N bytes of output left out]\n" and
  // the last limit bytes.
  std::string Take();

  static constexpr size_t kDefaultLimit = 1 << 20;  // 1 MiB each end

 private:
  const size_t limit_;
  std::string head_, tail_;
  size_t dropped_ = 0;  // bytes already cut from the front of tail_
};

}  // namespace frelvo::run
