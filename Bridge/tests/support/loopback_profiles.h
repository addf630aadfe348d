#pragma once
// Checks that a middleware configuration file keeps every packet on the loopback
// interface, so that a test which runs DDS over UDP can refuse to start otherwise.

#include <string>

namespace test_support {

// A configuration file of the project's tests, in Bridge/tests/profiles.
inline std::string test_profile(const std::string& file_name) {
  return std::string(BRIDGE_SOURCE_DIR) + "/Bridge/tests/profiles/" + file_name;
}

// Empty when the Fast DDS XML profile file at `path` keeps its participants on
// loopback: no built-in transports, only UDPv4 transports limited to loopback
// addresses, no multicast locators, and every address it names on 127.0.0.0/8.
// Otherwise the first reason it does not.
std::string fastdds_profile_leaves_loopback(const std::string& path);

// The same for a Cyclone DDS configuration file: every domain on the interface "lo"
// only, multicast off, and at least one discovery peer, all on 127.0.0.0/8.
std::string cyclonedds_config_leaves_loopback(const std::string& path);

}  // namespace test_support
