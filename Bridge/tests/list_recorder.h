#pragma once
// A recorder that keeps every item in memory, for tests that check what was recorded.

#include "recorder.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class ListRecorder : public MessageRecorder {
 public:
  using MessageRecorder::push;
  void push(const std::string& tag, const std::string& payload, PayloadForm form) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(tag, payload);
    forms_.push_back(form);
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

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;
  std::vector<PayloadForm> forms_;
};

}  // namespace test_support
