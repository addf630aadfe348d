#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // DDS discovery and data must stay in shared memory on the test machines; every
  // child process started by a test inherits this.
  setenv("FASTDDS_BUILTIN_TRANSPORTS", "SHM", 1);
  // ctest reads a pipe: a test killed at its time-out still shows how far it got.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
