#pragma once
// A device that answers from a function and logs every exchange; it can be held
// busy to show what the engine does with requests that arrive meanwhile.

#include "devices/device_instance.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class StandInDevice : public DeviceInstance {
 public:
  using Answer = std::function<std::string(const std::string& request, UDPProtocol protocol)>;

  StandInDevice(std::string name, std::string type, Answer answer)
      : type_(std::move(type)), answer_(std::move(answer)) {
    name_ = std::move(name);
  }

  const char* type() const override { return type_.c_str(); }
  bool init(const Json::Value&) override { return true; }

  std::string sendrecv(const std::string& request, UDPProtocol protocol) override {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);
    ++busy_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    --busy_;
    lock.unlock();
    return answer_(request, protocol);
  }

  // While held, every exchange waits in sendrecv until release().
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until an exchange is in progress.
  bool wait_busy(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return busy_ > 0; });
  }
  bool wait_requests(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::string type_;
  Answer answer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int busy_ = 0;
  std::vector<std::string> requests_;
};
