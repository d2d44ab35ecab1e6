// Placeholder until the build and run steps land.
#include "run/run.h"

namespace frelvo::run {
platform::Error BuildCode() { return platform::Error::New("BuildCode: not built yet"); }
std::pair<int, platform::Error> Run() { return {-1, platform::Error::New("Run: not built yet")}; }
}  // namespace frelvo::run
