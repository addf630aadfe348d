#include "bridge_application.h"

#include <cstdio>

int main(int argc, char** argv) {
  // Line by line, so that the log keeps its order when it goes to a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int status;
  {
    BridgeApplication application;
    status = application.run(argc, argv);
  }
  return status;
}
