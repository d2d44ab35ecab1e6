// Placeholder until the watch routine lands.
#include "watch/watch.h"
