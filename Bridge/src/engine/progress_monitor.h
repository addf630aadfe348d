#pragma once
// Whether the bridge's loops make progress, for the service manager's watchdog. Each
// loop (a device's request thread, a poller) holds a Heartbeat and marks when it takes
// up a piece of work and when it goes back to waiting for the next; a loop that waits
// for work is idle, which always counts as progress. A look at the loops (stuck())
// names those that were busy at the previous look and have not marked anything since.
// Marking is a relaxed atomic load and store by the loop's own thread, nothing more:
// a loop never waits for the monitor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Heartbeat {
 public:
  // The loop takes up a piece of work, or, for a loop that is never idle, turns once.
  void busy();
  // The loop waits for work, however long that takes.
  void idle();

 private:
  friend class ProgressMonitor;
  // Counts the marks; odd while busy. Written by the loop's thread only.
  std::atomic<std::uint64_t> beats_{0};
};

class ProgressMonitor {
 public:
  // Watches `heartbeat` under `name`, from now on.
  void watch(std::string name, std::shared_ptr<Heartbeat> heartbeat);
  // The loops busy at the previous look that have not marked anything since; takes a
  // new look. Looks further apart than the longest piece of work of a healthy loop.
  std::vector<std::string> stuck();

 private:
  struct Watched {
    std::string name;
    std::shared_ptr<Heartbeat> heartbeat;
    std::uint64_t seen = 0;
  };

  std::mutex mutex_;
  std::vector<Watched> watched_;
};
