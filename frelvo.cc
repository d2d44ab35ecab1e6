// frelvo: keeps a Go project's program running from fresh source.
#include "cmd/cmd.h"

int main() {
  return 0;
}
