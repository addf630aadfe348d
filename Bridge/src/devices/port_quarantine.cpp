/*
 * Keeps one time stamp per port, each an atomic of its own, so threads hold, release and test
 * ports without a mutex. holds() compares the stamp with the time it is given, so no timer has to
 * end a hold.
 */
#include "devices/port_quarantine.h"

namespace orvek::udp {

namespace {

std::uint32_t milliseconds(PortQuarantine::Clock::time_point time) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

}  // namespace

PortQuarantine& PortQuarantine::process() {
  static PortQuarantine quarantine;
  return quarantine;
}

void PortQuarantine::hold(unsigned short port, Clock::time_point now) {
  const std::uint32_t stamp = milliseconds(now);
  // 0 stands for "never held"; a millisecond later is as good.
  held_at_ms_[port].store(stamp == 0 ? 1 : stamp, std::memory_order_release);
}

void PortQuarantine::release(unsigned short port) { held_at_ms_[port].store(0, std::memory_order_release); }

bool PortQuarantine::holds(unsigned short port, Clock::time_point now) const {
  const std::uint32_t stamp = held_at_ms_[port].load(std::memory_order_acquire);
  if (stamp == 0) return false;
  // Unsigned subtraction survives the wrap: stamp 4294967290 and a present count of 10 give an age
  // of 16 ms.
  const std::uint32_t age = milliseconds(now) - stamp;
  return age < static_cast<std::uint32_t>(kDuration.count());
}

}  // namespace orvek::udp
