#pragma once
// A Prometheus stand-in: a thread that GETs the bridge's /metrics on the loopback at a
// fixed interval until it is stopped, counting the scrapes that got a whole answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace bench {

class MetricsScraper {
 public:
  MetricsScraper(int port, std::chrono::milliseconds every);
  ~MetricsScraper();  // stop()
  MetricsScraper(const MetricsScraper&) = delete;
  MetricsScraper& operator=(const MetricsScraper&) = delete;

  void stop();
  long scrapes() const { return scrapes_; }
  long failed() const { return failed_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void loop();
  bool scrape();

  int port_;
  std::chrono::milliseconds every_;
  std::atomic<long> scrapes_{0};
  std::atomic<long> failed_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace bench
