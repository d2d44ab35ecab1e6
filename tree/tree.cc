// Placeholder until the tree walk lands.
#include "tree/tree.h"
