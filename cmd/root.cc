// Placeholder until the command tree lands.
#include "cmd/cmd.h"
