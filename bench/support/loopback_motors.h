#pragma once
// Motors played by the benchmark process itself, each on its loopback address and the
// two device ports, all from one thread: a set-point document is answered as devsim
// answers it (the position taken, "current_id" numbering the set-points), a read with
// the last position, the binary read-out with its 13 bytes. Every datagram's arrival
// is dated by the kernel as it took it in (SO_TIMESTAMPNS, the wall clock), so that a
// benchmark can tell when a request reached its device whatever this process was
// doing then. The thread serves until stop() or for at most `max_seconds`; it can run
// at a real-time priority, as a stand-in for hardware that the robot computer's load
// does not slow.

#include "rig.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class LoopbackMotors {
 public:
  struct Arrival {
    std::int64_t wall_ns;  // when the kernel took the datagram in
    std::uint32_t device;  // index in the list given
    bool set_point;        // a set-point document; otherwise a read
    float position;        // the set-point's position
  };

  // Keeps the first `max_arrivals` arrivals (room for them is taken at once).
  LoopbackMotors(std::vector<SimDevice> devices, double max_seconds, size_t max_arrivals);
  ~LoopbackMotors();
  LoopbackMotors(const LoopbackMotors&) = delete;
  LoopbackMotors& operator=(const LoopbackMotors&) = delete;

  // Binds every device's ports and starts serving; false after printing why. With a
  // `realtime_priority` above 0 the thread asks for SCHED_FIFO at it.
  bool start(int realtime_priority = 0);
  void stop();

  // After stop().
  bool ran_realtime() const { return realtime_; }
  const std::vector<Arrival>& arrivals() const { return arrivals_; }
  long arrivals_not_kept() const { return not_kept_; }
  // Set-point documents each device received.
  const std::vector<long>& set_points() const { return set_points_; }

 private:
  void serve(int realtime_priority, double max_seconds);
  void receive(size_t socket_index);
  std::string answer_json(size_t device, const std::string& request, bool& set_point, float& position);
  std::string answer_binary(size_t device, const std::string& request) const;

  std::vector<SimDevice> devices_;
  double max_seconds_;
  std::vector<int> sockets_;  // device i: 2i the JSON port, 2i + 1 the binary port
  int epoll_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool realtime_ = false;
  std::vector<Arrival> arrivals_;
  long not_kept_ = 0;
  std::vector<long> set_points_;
  std::vector<float> positions_;
};

}  // namespace bench
