/*
 * Tells systemd that the bridge is ready, alive or stopping. ready() starts a thread when a
 * watchdog is set; the thread looks for stuck loops and pings only while its last look found none.
 * stopping() sets the flag, wakes the thread and joins it, so the monitor given to ready() must
 * live until then.
 */
#include "app/service_notifier.h"

#include "base/log_event.h"
#include "base/printable_text.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <vector>

ServiceNotifier::~ServiceNotifier() { stopping(); }

void ServiceNotifier::ready(ProgressMonitor& progress) {
  progress_ = &progress;
  sd_notify(0, "READY=1\nSTATUS=Running");
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const auto ping_every = std::chrono::microseconds(usec / 2);
  // A watchdog of 3 s gives a ping every 1.5 s but looks at least 2 s apart; one of 10 s gives 5 s
  // for both.
  const Clock::duration look_every = std::max<Clock::duration>(ping_every, kShortestLook);
  // The thread pings only after its first wait, so this one covers the time until then.
  sd_notify(0, "WATCHDOG=1");
  watchdog_ = std::thread(&ServiceNotifier::watch_loop, this, ping_every, look_every);
  pthread_setname_np(watchdog_.native_handle(), "watchdog");
}

void ServiceNotifier::stopping() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  // Joined before the last message, so that no ping or "Running" can follow STOPPING=1.
  if (watchdog_.joinable()) watchdog_.join();
  sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
}

void ServiceNotifier::watch_loop(Clock::duration ping_every, Clock::duration look_every) {
  std::vector<std::string> stuck;
  Clock::time_point next_look = Clock::now() + look_every;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, ping_every, [this] { return stopping_; })) {
    if (Clock::now() >= next_look) {
      // Never closer than look_every, even after a late wake-up.
      next_look = Clock::now() + look_every;
      const std::vector<std::string> now_stuck = progress_->stuck();
      // Only the change from none to some is told; another loop getting stuck later adds no line.
      if (!now_stuck.empty() && stuck.empty()) {
        const std::string status = "STATUS=No progress: " + now_stuck.front();
        log_event(LOG_ERR, nullptr,
                  "Watchdog: %s made no progress; the service manager is no longer told the bridge is alive.\n",
                  printable_text(now_stuck.front()).c_str());
        sd_notify(0, status.c_str());
      } else if (now_stuck.empty() && !stuck.empty()) {
        log_event(LOG_NOTICE, nullptr, "Watchdog: every loop makes progress again.\n");
        sd_notify(0, "STATUS=Running");
      }
      stuck = now_stuck;
    }
    if (stuck.empty()) sd_notify(0, "WATCHDOG=1");
  }
}
