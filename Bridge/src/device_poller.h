#pragma once
// The polling rounds of a periodic worker, on the worker's one polling thread. At
// every deadline of its schedule the poller sends each UDP device its poll on the
// device's own client, without waiting, and gathers the replies of all of them with
// one wait (epoll), handing each reply to the worker as it arrives. A device whose
// exchange is still in progress when a round comes is asked again as soon as it ends,
// so a device slower than the period is polled as fast as it answers; a slow or
// silent device delays no other. A device that is no UDP device, or whose client a
// bus request is using or waiting for, is handed over to the worker (its request
// thread serves the poll, after the bus request).
//
// Each exchange keeps the guarantees of the UDP client (see udp_pending_exchange.h):
// one exchange at a time per client, shared with the request threads through the
// client's lock; only the peer's datagram that arrives while the exchange waits
// answers it; a time-out of exactly the client's time-out after the send, after
// which the client moves to a fresh socket. Requests and replies are recorded and
// failures reported by the device, as for a blocking exchange.

#include "device_instance.h"
#include "progress_monitor.h"
#include "udp_pending_exchange.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class UDPSendRecvDeviceInstance;
struct epoll_event;

class DevicePoller {
 public:
  using Clock = std::chrono::steady_clock;

  // What the poller gives back to its worker, on the polling thread.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The reply to device `index`'s poll; empty after a failed exchange, which the
    // device has reported.
    virtual void take_reply(size_t index, const std::string& reply) = 0;
    // Device `index` is left to its request thread for this round.
    virtual void hand_over(size_t index) = 0;
  };

  // Prints why and hands every device over when the system gives it no event queue.
  DevicePoller();
  ~DevicePoller();
  DevicePoller(const DevicePoller&) = delete;
  DevicePoller& operator=(const DevicePoller&) = delete;

  // Device `index` (in the order added) of every round, polled with `request` in
  // `protocol`; an empty request is always handed over. Before run().
  void add(DeviceInstance& device, UDPProtocol protocol, std::string request);
  // Rounds on the schedule of `period` (see PollSchedule) from now until `stop` is
  // seen, then waits for the exchanges in progress to end.
  void run(std::chrono::microseconds period, const std::atomic<bool>& stop, Handler& handler);
  // Ends the current wait of run(), from any thread: to see a stop at once.
  void wake();
  // Marked busy at every turn of run(); never idle.
  const std::shared_ptr<Heartbeat>& heartbeat() const { return heartbeat_; }

 private:
  struct Polled {
    UDPSendRecvDeviceInstance* device = nullptr;  // nullptr: always handed over
    DeviceHealth* health = nullptr;
    std::unique_ptr<orvek::udp::PendingExchange> exchange;
    std::string request;
    bool due = false;  // a round came while the exchange was in progress
    bool watched = false;
    std::uint64_t watched_generation = 0;
  };

  void round();
  void start(size_t index);
  void watch(size_t index);
  // A readable socket, or a deadline that has come: the exchange ends when the peer's
  // reply is there, or, at the deadline, without it.
  void read(size_t index);
  void expire_due(Clock::time_point now);
  void finish(size_t index, int received);
  void wait_until(Clock::time_point until);
  // Events of the queue, or none once `until` has come.
  int wait_for_events(epoll_event* events, Clock::time_point until);
  bool in_flight() const;

  int epoll_ = -1;
  int wake_event_ = -1;
  // Wakes the wait at a deadline where the kernel has no epoll_pwait2.
  int timer_ = -1;
  bool without_pwait2_ = false;
  std::vector<Polled> polled_;
  // Deadlines of the exchanges in order (they share one time-out); an entry whose
  // exchange has ended is dropped when it comes up.
  std::deque<std::pair<Clock::time_point, size_t>> deadlines_;
  Handler* handler_ = nullptr;
  bool stopping_ = false;
  std::shared_ptr<Heartbeat> heartbeat_ = std::make_shared<Heartbeat>();
};
