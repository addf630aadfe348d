/*
 * Counts responses and times one awaited answer, with one mutex guarding the state shared by the
 * middleware's thread and the benchmark's. await() arms the log, arrived() records the first
 * matching response and wakes the waiter, and wait_answer() returns the time and disarms it.
 */
#include "response_log.h"

namespace bench {

namespace {

std::uint64_t wall_clock_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

void ResponseLog::start_counting() {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_ = Counts();
  total_ = 0;
  counting_ = true;
}

ResponseLog::Counts ResponseLog::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void ResponseLog::await(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  awaited_ = target;
  answered_ = false;
  // The wall clock is for comparison with the stamps in responses; the steady clock measures the
  // duration, so a clock adjustment can't distort it.
  awaited_after_ns_ = wall_clock_ns();
  awaited_since_ = Clock::now();
}

double ResponseLog::wait_answer(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also catches an answer that came before this call.
  const bool answered = answered_cv_.wait_for(lock, timeout, [this] { return answered_; });
  const double microseconds =
      answered ? std::chrono::duration<double, std::micro>(answered_at_ - awaited_since_).count() : -1.0;
  awaited_.clear();
  return microseconds;
}

void ResponseLog::arrived(const std::string& source, std::uint64_t timestamp_ns, bool ok) {
  // Taken before the lock, so that waiting for the mutex doesn't lengthen the measured time.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (counting_) {
    ++counts_.total;
    ++total_;
    if (!ok) ++counts_.not_ok;
    ++counts_.by_source[source];
  }
  // A polled response or a late answer to an earlier request is stamped before the
  // awaited request was sent.
  if (!answered_ && !awaited_.empty() && source == awaited_ && timestamp_ns >= awaited_after_ns_) {
    answered_ = true;
    answered_at_ = now;
    answered_cv_.notify_one();
  }
}

}  // namespace bench
