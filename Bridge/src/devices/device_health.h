#pragma once
// What the bridge knows of one device's health: how many exchanges it had and how they
// ended, the latency of its replies, when it last answered well and since when it has
// been failing, how its polls went, and for a device on a serial line what the line
// delivers. Every path that exchanges with the device calls the hooks, from any thread.
// Each hook is a few relaxed atomic operations; only the first failure after a good
// answer reads the clock (the monotonic one, no system call). No hook takes a lock or
// waits. The status reads it all once a period.

#include "devices/latency_histogram.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

class DeviceHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // A request goes to the device.
  void exchange_started();
  // Its reply came at `arrived`; the request went at `sent`.
  void replied(Clock::time_point sent, Clock::time_point arrived);
  // The reply was good: the device answered when it came.
  void answered();
  // The reply could not be used, or the device refused the request.
  void bad_reply();
  // No reply came within the time-out.
  void timed_out();
  // A request for the device was taken from the bus.
  void request_received();
  // A request waiting in the device's one-request slot was replaced by a newer one.
  void request_replaced();
  // Why a request taken from the bus was not sent.
  enum class NotSent { Resting, NoSocket, Stopping };
  void request_not_sent(NotSent why);
  // A request taken from the bus was refused when it arrived.
  void request_refused();
  // A datagram from the device that answered no request.
  void extra_datagram();
  // A polling round asked the device.
  void poll_asked();
  // A polling worker published the device's response.
  void poll_published();
  // A device on a serial line: what its reads took so far, bytes and refused frames,
  // and whether the last read found the line hung up.
  void line_read(std::uint64_t bytes, std::uint64_t bad_frames, bool hung_up);
  // A device on a serial line: a good frame was read at `read`, in an exchange that
  // began at `began`.
  void frame_read(Clock::time_point began, Clock::time_point read);

  // Everything counted since the start, as of now.
  struct Reading {
    std::uint64_t exchanges = 0;
    std::uint64_t answers = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t bad_replies = 0;
    std::uint64_t replaced = 0;
    std::uint64_t requests = 0;
    std::uint64_t not_sent = 0;
    // Of those not sent, the exchanges that found no socket: a failure of the bridge's
    // side, judged like a time-out.
    std::uint64_t no_socket = 0;
    std::uint64_t refused = 0;
    std::uint64_t extra_datagrams = 0;
    std::uint64_t polls_asked = 0;
    std::uint64_t polls_published = 0;
    std::uint64_t line_bytes = 0;
    std::uint64_t bad_frames = 0;
    bool line_hung_up = false;
    LatencyHistogram::Counts latency{};
    std::optional<Clock::time_point> last_answer;
    // The first failure since the last good answer, while no good answer followed it.
    std::optional<Clock::time_point> failing_since;
    std::optional<Clock::time_point> newest_frame;
  };
  Reading reading() const;

 private:
  void failed();

  std::atomic<std::uint64_t> exchanges_{0};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> timeouts_{0};
  std::atomic<std::uint64_t> bad_replies_{0};
  std::atomic<std::uint64_t> replaced_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> not_sent_{0};
  std::atomic<std::uint64_t> no_socket_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> extra_datagrams_{0};
  std::atomic<std::uint64_t> polls_asked_{0};
  std::atomic<std::uint64_t> polls_published_{0};
  std::atomic<std::uint64_t> line_bytes_{0};
  std::atomic<std::uint64_t> bad_frames_{0};
  std::atomic<bool> line_hung_up_{false};
  // Clock ticks since its epoch; 0 for none.
  std::atomic<Clock::rep> last_reply_{0};
  std::atomic<Clock::rep> last_answer_{0};
  std::atomic<Clock::rep> failing_since_{0};
  std::atomic<Clock::rep> newest_frame_{0};
  LatencyHistogram latency_;
};
