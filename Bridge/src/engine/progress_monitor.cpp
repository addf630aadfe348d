/*
 * Gives each loop one counter whose parity says busy or idle and whose change says progress;
 * stuck() compares it with the value stored at the previous look, under the monitor's lock.
 */
#include "engine/progress_monitor.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

bool is_busy(std::uint64_t beats) { return beats % 2 == 1; }

}  // namespace

void Heartbeat::busy() {
  const std::uint64_t beats = beats_.load(kRelaxed);
  // Adding 2 keeps an already busy count odd yet changed (3 becomes 5), so repeated busy() marks
  // show progress.
  beats_.store(is_busy(beats) ? beats + 2 : beats + 1, kRelaxed);
}

void Heartbeat::idle() {
  const std::uint64_t beats = beats_.load(kRelaxed);
  if (is_busy(beats)) beats_.store(beats + 1, kRelaxed);
}

void ProgressMonitor::watch(std::string name, std::shared_ptr<Heartbeat> heartbeat) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t seen = heartbeat->beats_.load(kRelaxed);
  watched_.push_back({std::move(name), std::move(heartbeat), seen});
}

std::vector<std::string> ProgressMonitor::stuck() {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(mutex_);
  for (Watched& watched : watched_) {
    const std::uint64_t beats = watched.heartbeat->beats_.load(kRelaxed);
    if (is_busy(beats) && beats == watched.seen) names.push_back(watched.name);
    watched.seen = beats;
  }
  return names;
}
