#pragma once
// Every exchange of one worker with its UDP devices, on one thread: the bus requests
// as they come and, for a polling worker, the polls on their schedule. Each request is
// sent on the device's own client without waiting, and the replies of all devices are
// gathered with one wait (epoll), each handed to the worker as it arrives, so that the
// worker publishes it at once. A slow or silent device delays no other.
//
// Per device, one exchange at a time, and a bus request before a poll: a request that
// comes while the device's exchange is in progress is sent as soon as it ends, and a
// poll that falls due meanwhile after that. The worker announces each bus request to
// the device's client as it enters the slot (ClientImpl::request_waiting), so that no
// poll, of this loop or another one sharing the client, takes the client from it. A device whose exchange is still in
// progress when a round comes is polled again as soon as it ends, so a device slower
// than the period is polled as fast as it answers. Bus requests wait in the worker's
// one-request slot (the newest replaces one still waiting); the loop is only told that
// one waits. A device that is no UDP device is served by its worker's request thread:
// the loop hands its polls over.
//
// Each exchange keeps the guarantees of the UDP client (devices/udp_pending_exchange.h):
// one exchange at a time per client, shared with the other workers' loops and with
// blocking exchanges through the client's ownership (a loop never blocks on a client:
// it queues its claim and is woken when the client is granted); only the peer's
// datagram that arrived during the exchange answers it, judged by its arrival and not
// by when the loop reads it; a time-out of exactly the client's time-out after the send,
// after which the client moves to a fresh socket. A device that rests after many
// exchanges without an answer is polled only when the client lets it be asked again;
// the polls it skips meanwhile are not exchanges. Requests and replies are recorded and
// failures reported by the device, as for a blocking exchange.
//
// With a period of zero there is no schedule: each device is polled again as soon as
// its exchange has ended, and a device handed over as soon as its worker says the last
// poll handed over has been served (poll_served). When every device waits for its
// reply, the loop waits too.

#include "devices/device_instance.h"
#include "devices/udp_pending_exchange.h"
#include "engine/progress_monitor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class UDPSendRecvDeviceInstance;
struct epoll_event;

class ExchangeLoop {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Purpose { Poll, Request };

  // What the loop asks of its worker and gives back to it, on the loop's thread.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The bytes of the bus request waiting for device `index`, which becomes the one
    // in flight; nothing when none waits, or when it has no form for the device (the
    // handler has said so).
    virtual std::optional<std::string> take_request(size_t index) = 0;
    // The end of device `index`'s exchange, a poll's or the bus request's: the reply,
    // or an empty one after a failed exchange, which the device has reported.
    virtual void take_reply(size_t index, Purpose purpose, const DeviceReply& reply) = 0;
    // Device `index` is not driven by the loop: its poll goes to its request thread.
    virtual void hand_over(size_t index) = 0;
  };

  // ready() is false, after printing why, when the system gives no event queue.
  ExchangeLoop();
  ~ExchangeLoop();
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;
  bool ready() const { return epoll_ >= 0; }

  // Before run(): device `index`, in the order added. True when the loop drives its
  // exchanges (a UDP device, through its client for `protocol`).
  bool add(DeviceInstance& device, UDPProtocol protocol);
  // The client that the loop drives device `index` through; nullptr for one it does not.
  orvek::udp::ClientImpl* client(size_t index) const;
  // Before run() starts: device `index` is polled with `request`.
  void poll(size_t index, std::string request);

  // From any thread: a bus request for device `index` waits in the worker's slot.
  void request_waiting(size_t index);
  // From any thread: the poll last handed over for device `index` has been served.
  void poll_served(size_t index);
  // Ends the current wait of run(), from any thread: to see a stop at once.
  void wake();
  // Busy while run() works, idle while it waits for something to do.
  const std::shared_ptr<Heartbeat>& heartbeat() const { return heartbeat_; }

  // Serves until `stop` is seen, then waits for the exchanges in progress to end. With
  // a period, polls on the schedule of that period (see PollSchedule).
  void run(std::optional<std::chrono::microseconds> period, const std::atomic<bool>& stop, Handler& handler);

 private:
  struct Station final : orvek::udp::ClientWaiter {
    ExchangeLoop* loop = nullptr;
    size_t index = 0;
    UDPSendRecvDeviceInstance* device = nullptr;  // nullptr: served by a thread
    DeviceHealth* health = nullptr;
    UDPProtocol protocol = UDPProtocol::Json;
    std::unique_ptr<orvek::udp::PendingExchange> exchange;
    bool polled = false;
    std::string poll_request;
    // The exchange in progress: what it is for, and the bus request's bytes.
    Purpose purpose = Purpose::Poll;
    std::string request;
    bool request_waiting = false;
    bool claimed_for_request = false;  // what the claim queued or held is for
    bool poll_due = false;  // a round came and its poll is still to be made
    // A poll that could not be sent is made again then.
    std::optional<Clock::time_point> retry_at;
    // Without a schedule: handed over, and not yet served.
    std::atomic<bool> in_hand{false};
    bool watched = false;
    std::uint64_t watched_generation = 0;

    void client_granted() override;
  };

  // What other threads tell the loop.
  struct Event {
    enum class Kind { Request, Granted } kind;
    size_t index;
    std::uint64_t claim;
  };

  void post(const Event& event);
  void take_events();
  void round();
  void poll_handed_over_devices();
  void hand_over(size_t index);
  // Starts what the device has to do next, bus request first, once its exchange has
  // ended; queues for its client when another exchange holds it.
  void service(size_t index);
  void start(size_t index, Purpose purpose);
  void not_sent(size_t index, orvek::udp::ExchangeResult::Kind why);
  void retry_due(Clock::time_point now);
  void watch(size_t index);
  // A readable socket, or a deadline that has come: the exchange ends when the peer's
  // reply is there, or, at the deadline, without it.
  void read(size_t index);
  void take(size_t index, const orvek::udp::ExchangeResult& result, const char* reply);
  void expire_due(Clock::time_point now);
  void finish(size_t index, const orvek::udp::ExchangeResult& result);
  void wait_until(Clock::time_point until);
  // Events of the queue, or none once `until` has come.
  int wait_for_events(epoll_event* events, Clock::time_point until);
  bool in_flight() const;
  void abandon_claims();

  int epoll_ = -1;
  int wake_event_ = -1;
  // Wakes the wait at a deadline where the kernel has no epoll_pwait2.
  int timer_ = -1;
  bool without_pwait2_ = false;
  std::deque<Station> stations_;  // a deque: a Station is a waiter the clients point to
  // Deadlines of the exchanges in order (they share one time-out); an entry whose
  // exchange has ended is dropped when it comes up.
  std::deque<std::pair<Clock::time_point, size_t>> deadlines_;
  std::mutex inbox_mutex_;
  std::vector<Event> inbox_;
  std::vector<Event> taken_;  // the loop's own, swapped with the inbox
  Handler* handler_ = nullptr;
  bool stopping_ = false;
  bool scheduled_ = false;
  std::atomic<bool> continuous_{false};  // a period of zero: no schedule
  size_t retries_ = 0;                   // stations with a retry_at
  std::shared_ptr<Heartbeat> heartbeat_ = std::make_shared<Heartbeat>();
};
