#pragma once
// A network of the calling thread's own, for tests that change network settings: the
// thread (and every process it starts from then on) leaves the machine's network for a
// new one with only a loopback interface, up, and the given ephemeral port range. The
// machine's own settings are never touched.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace test_support {

// False when this process may not make a network namespace.
inline bool enter_private_network(const char* port_range) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int control = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = control >= 0 && ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(control, SIOCSIFFLAGS, &request) == 0);
  if (control >= 0) close(control);
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << port_range << std::flush;
  return up && range.good();
}

}  // namespace test_support
