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
  void push(const std::string& tag, const std::string& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(tag, payload);
  }
  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace test_support
