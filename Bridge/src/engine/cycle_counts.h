#pragma once
// What one whole-robot worker counts of its cycles, for the status on the bus: written
// by the worker's threads, read by the status thread at any time.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

struct CycleCounts {
  CycleCounts(std::string worker_name, std::string worker_topic)
      : worker(std::move(worker_name)), topic(std::move(worker_topic)) {}

  const std::string worker;
  const std::string topic;
  // States published with every asked joint answered, and without.
  std::atomic<std::uint64_t> complete{0};
  std::atomic<std::uint64_t> incomplete{0};
  // Set-points replaced by a newer command before they were sent.
  std::atomic<std::uint64_t> replaced{0};
  // Good answers that came after their cycle's state had gone out.
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> refused{0};
  // Times the watchdog sent the safe command, and whether it holds the joints now.
  std::atomic<std::uint64_t> watchdog_trips{0};
  std::atomic<bool> watchdog_tripped{false};
};
