#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // DDS discovery and data must stay in shared memory on the test machines; every
  // child process started by a test inherits this.
  setenv("FASTDDS_BUILTIN_TRANSPORTS", "SHM", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
