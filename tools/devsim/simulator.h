#pragma once
// Serves every simulated device from one thread: two UDP sockets per device, replies
// held back by their delay, faults applied by request count.

#include "device_model.h"
#include "options.h"

#include <netinet/in.h>
#include <sys/epoll.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace devsim {

class Simulator {
 public:
  explicit Simulator(const Options& options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds both ports of every device; false after printing why.
  bool open();
  void print_ready() const;
  // Serves until `stop` is set by a signal handler; when `recover` is set, clears it and
  // ends every device's faults (replies already held back still go at their time).
  // Signals are taken only while waiting, with `wait_mask` in force. False after
  // printing why when waiting fails.
  bool serve(const volatile std::sig_atomic_t& stop, volatile std::sig_atomic_t& recover, const sigset_t& wait_mask);
  // Sends the replies still held back by their delay, so that every request a device
  // meant to answer is answered (and counted) when the simulator stops.
  void send_held_back();
  void print_counts() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum Port { kJson = 0, kFastBinary = 1 };

  struct Counters {
    long requests = 0;
    long replies = 0;
  };
  struct Device {
    DeviceSpec setup;
    DeviceModel model;
    int sockets[2] = {-1, -1};
    int ports[2] = {0, 0};
    Counters counters[2];
  };
  struct PendingReply {
    size_t device;
    Port port;
    sockaddr_in to;
    std::string payload;
  };

  void receive(size_t device, Port port);
  void handle(size_t device, Port port, const sockaddr_in& from, const std::string& request);
  void send_reply(const PendingReply& reply);
  void show(const Device& device, const std::string& request) const;
  void send_due();
  // The number of ready sockets, whose events are in ready_; -1 on failure or a signal.
  int wait_for_traffic(const sigset_t& wait_mask);

  std::vector<Device> devices_;
  int configured_ports_[2];
  const std::string show_target_;
  // Every socket, keyed 2 * i + p for device i's port p: one wait costs the same for
  // two devices as for a hundred.
  int epoll_ = -1;
  epoll_event ready_[64];
  std::multimap<Clock::time_point, PendingReply> pending_;
  char buffer_[65536];  // one request at a time, as large as a datagram can be
};

}  // namespace devsim
