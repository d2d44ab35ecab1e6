// Step ids: one per step, unique across threads.
#include "platform/step.h"

#include <atomic>

namespace frelvo::platform {

namespace {

std::atomic<uint64_t> nextStep{1};
thread_local uint64_t currentStep = 0;

}  // namespace

Step::Step() : owner_(currentStep == 0) {
  if (owner_) {
    currentStep = nextStep.fetch_add(1, std::memory_order_relaxed);
  }
}

Step::~Step() {
  if (owner_) {
    currentStep = 0;
  }
}

uint64_t CurrentStep() {
  return currentStep;
}

}  // namespace frelvo::platform
