/*
 * Runs one thread that scrapes at once and then at a fixed interval, until stop() sets a flag
 * under the mutex, wakes it and joins it.
 */
#include "metrics_scraper.h"

#include <string>

#include "loopback_http.h"

namespace bench {

// thread_ is the last member declared, so what loop() uses is built before it runs.
MetricsScraper::MetricsScraper(int port, std::chrono::milliseconds every)
    : port_(port), every_(every), thread_(&MetricsScraper::loop, this) {}

MetricsScraper::~MetricsScraper() { stop(); }

void MetricsScraper::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void MetricsScraper::loop() {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    // Counted from the planned time, so slow scrapes do not shift the schedule; overdue ones
    // follow without a wait.
    next += every_;
    // Released during the request so that stop() can set its flag meanwhile.
    lock.unlock();
    (scrape() ? scrapes_ : failed_)++;
    lock.lock();
  }
}

bool MetricsScraper::scrape() {
  const std::string response = test_support::loopback_http_get(port_, "/metrics", std::chrono::seconds(2), 16u << 20);
  bytes_ += response.size();
  return response.rfind("HTTP/1.1 200", 0) == 0 || response.rfind("HTTP/1.0 200", 0) == 0;
}

}  // namespace bench
