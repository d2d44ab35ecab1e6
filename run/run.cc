// Placeholder until the build and run steps land.
#include "run/run.h"
