#pragma once
// Local UDP ports on which an exchange of this process timed out lately. The late
// reply to such an exchange is addressed to that port; while the port is held here,
// no client of this process takes it, so the reply cannot reach another exchange.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvek::udp {

class PortQuarantine {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a port stays out of use after its exchange timed out.
  static constexpr std::chrono::milliseconds kDuration{10000};

  // The one quarantine that every client of the process shares.
  static PortQuarantine& process();

  void hold(unsigned short port, Clock::time_point now = Clock::now());
  // The port's late reply has come: nothing more is awaited on it.
  void release(unsigned short port);
  // Whether the port's exchange timed out less than kDuration before `now`.
  bool holds(unsigned short port, Clock::time_point now = Clock::now()) const;

 private:
  // Per port, the steady clock's millisecond count when it was last held, cut to 32
  // bits and compared by difference (the count wraps after 49 days); 0 means never.
  std::atomic<std::uint32_t> held_at_ms_[65536] = {};
};

}  // namespace orvek::udp
