#pragma once
// What a benchmark sees of the responses on one topic: while counting, every response
// counted by its source; while a request is awaited, the arrival of its answer (the
// first response from its target stamped after the request was sent).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace bench {

class ResponseLog {
 public:
  struct Counts {
    long total = 0;
    long not_ok = 0;  // status other than "OK"
    std::map<std::string, long> by_source;
  };

  void start_counting();
  Counts counts() const;
  long total() const { return total_; }

  // Call before sending the request; then wait for its answer.
  void await(const std::string& target);
  // Microseconds from await() to the answer's arrival; negative on time-out.
  double wait_answer(std::chrono::milliseconds timeout);

 protected:
  // From the middleware's thread, for every response.
  void arrived(const std::string& source, std::uint64_t timestamp_ns, bool ok);

 private:
  using Clock = std::chrono::steady_clock;

  mutable std::mutex mutex_;
  std::condition_variable answered_cv_;
  bool counting_ = false;
  Counts counts_;
  std::atomic<long> total_{0};
  std::string awaited_;
  std::uint64_t awaited_after_ns_ = 0;
  Clock::time_point awaited_since_;
  bool answered_ = false;
  Clock::time_point answered_at_;
};

}  // namespace bench
