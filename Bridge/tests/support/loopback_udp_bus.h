#pragma once
// For a test program that kills a DDS participant with SIGKILL: every participant of the
// program, its own and those of the processes it starts, on UDP over the loopback
// interface only. A participant killed in shared memory can leave a port's inter-process
// mutex locked, and the middleware of the others then aborts at its unlock.
//
// Usage, once in the program: LOOPBACK_UDP_BUS_FOR_EVERY_PARTICIPANT();

#include "loopback_profiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace test_support {

// Before the program's first participant, which alone reads the profile named in its
// environment; the processes it starts inherit it.
class LoopbackUdpBus : public testing::Environment {
 public:
  void SetUp() override {
    const std::string profile = test_profile("fastdds_loopback_udp.xml");
    // Nothing starts unless every participant is kept on loopback.
    ASSERT_EQ(fastdds_profile_leaves_loopback(profile), "") << profile;
    setenv("FASTDDS_DEFAULT_PROFILES_FILE", profile.c_str(), 1);
  }
};

}  // namespace test_support

#define LOOPBACK_UDP_BUS_FOR_EVERY_PARTICIPANT()   \
  testing::Environment* const kLoopbackUdpBus [[maybe_unused]] = \
      testing::AddGlobalTestEnvironment(new test_support::LoopbackUdpBus)
