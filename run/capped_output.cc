// The first and last part of a build's output, and the count of the rest.
#include "run/capped_output.h"

#include <fmt/format.h>

#include <algorithm>

namespace frelvo::run {

void CappedOutput::Append(std::string_view data) {
  const size_t toHead = std::min(data.size(), limit_ - head_.size());
  head_.append(data.substr(0, toHead));
  tail_.append(data.substr(toHead));
  // Cut back to limit only once it holds twice that: each byte is moved at most once.
  if (tail_.size() > 2 * limit_) {
    const size_t cut = tail_.size() - limit_;
    tail_.erase(0, cut);
    dropped_ += cut;
  }
}

std::string CappedOutput::Take() {
  // Whole when all of it fits in twice the limit; else the last limit bytes.
  if (head_.size() + dropped_ + tail_.size() > 2 * limit_ && tail_.size() > limit_) {
    const size_t cut = tail_.size() - limit_;
    tail_.erase(0, cut);
    dropped_ += cut;
  }
  std::string out = std::move(head_);
  if (dropped_ > 0) {
    out += fmt::format("\n[frelvo: {} bytes of output left out]\n", dropped_);
  }
  out += tail_;
  head_.clear();
  tail_.clear();
  dropped_ = 0;
  return out;
}

}  // namespace frelvo::run
