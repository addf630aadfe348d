#pragma once
// A recorder that keeps every item in memory, with the time it was pushed, for tests
// that check what was recorded.

#include "recording/recorder.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class ListRecorder : public MessageRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  using MessageRecorder::push;
  void push(const std::string& tag, const std::string& payload, PayloadForm form) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(tag, payload);
    forms_.push_back(form);
    times_.push_back(Clock::now());
  }
  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // The form of each item, in the same order.
  std::vector<PayloadForm> forms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return forms_;
  }
  // When the first item tagged `tag` was pushed; nothing while there is none.
  std::optional<Clock::time_point> first_pushed(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].first == tag) return times_[i];
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;
  std::vector<PayloadForm> forms_;
  std::vector<Clock::time_point> times_;
};

}  // namespace test_support
