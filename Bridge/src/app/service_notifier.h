#pragma once
// The bridge's word to the service manager, by systemd's notify protocol through
// libsystemd: READY=1 once every worker has started, STOPPING=1 when the orderly stop
// begins, and, when the unit has a watchdog, WATCHDOG=1 every half watchdog period for
// as long as every loop makes progress (engine/progress_monitor.h). A loop that stops
// making progress silences the watchdog, so the service manager restarts the bridge; STATUS=
// says which loop, in `systemctl status`, and the log says it once. Without
// NOTIFY_SOCKET nothing is sent and no thread is started.

#include "engine/progress_monitor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // Loops that are busy for less than this never count as stuck, whatever the watchdog
  // period: a poller turns at least once a second.
  static constexpr std::chrono::seconds kShortestLook{2};

  ServiceNotifier() = default;
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Every worker has started: READY=1, and the watchdog's thread when there is one,
  // watching `progress` until stopping().
  void ready(ProgressMonitor& progress);
  // The orderly stop begins: STOPPING=1; the watchdog's thread ends.
  void stopping();

 private:
  void watch_loop(Clock::duration ping_every, Clock::duration look_every);

  ProgressMonitor* progress_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread watchdog_;
};
