// A step: a stretch of the tool's own work in which the working directory and
// the configuration file are looked up once.
#pragma once

#include <cstdint>

namespace frelvo::platform {

// While a Step lives on a thread, Getwd there answers as it first did in the
// step, the working directory is entered once, and the configuration read
// reuses the step's first read. A Step made inside another joins it. A step
// must span no wait for anything outside the tool (a command, a signal, a
// sleep): what changed meanwhile would go unseen until the next one.
class Step {
 public:
  Step();
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  bool owner_;
};

// The id of the step this thread is in, or 0 outside one. No id is used twice.
uint64_t CurrentStep();

}  // namespace frelvo::platform
