#pragma once
// The request thread of a device that no exchange loop drives (the IMU, read on its
// serial line): the device's one-request slot, where a request handed over while an
// earlier one still waits replaces it, and a thread that serves the slot's requests
// one at a time, through its server.

#include "base/json.h"
#include "devices/device_instance.h"
#include "engine/progress_monitor.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

template <class Request>
class ThreadContext {
 public:
  // What serves the thread's requests, on the thread.
  class Server {
   public:
    // Device `index`'s request; `writer` is the thread's own.
    virtual void serve(size_t index, const Request& request, Json::CompactWriter& writer) = 0;

   protected:
    ~Server() = default;
  };

  // Starts the thread of device `index`, shown as `name` in top -H.
  ThreadContext(const std::string& name, size_t index, std::shared_ptr<DeviceInstance> device, Server& server);
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  // Never blocks on the device.
  void post_request(const Request& request);
  // Ends the thread after the exchange in progress and joins it.
  void stop();
  // Marked busy while it serves, idle while it waits for a request.
  const std::shared_ptr<Heartbeat>& heartbeat() const { return heartbeat_; }

 private:
  void thread_loop();

  const size_t index_;
  const std::shared_ptr<DeviceInstance> device_;
  Server& server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> has_request_{false};
  Request request_{};
  std::shared_ptr<Heartbeat> heartbeat_ = std::make_shared<Heartbeat>();
  // Last, so that the thread starts once everything it reads exists.
  std::thread thread_;
};

// ---------------------------------------------------------------------------

template <class Request>
ThreadContext<Request>::ThreadContext(const std::string& name, size_t index, std::shared_ptr<DeviceInstance> device,
                                      Server& server)
    : index_(index), device_(std::move(device)), server_(server), thread_(&ThreadContext::thread_loop, this) {
  // Cut to the 15 characters the kernel keeps.
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

template <class Request>
void ThreadContext<Request>::post_request(const Request& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
      device_->health().request_not_sent(DeviceHealth::NotSent::Stopping);
      return;
    }
    if (has_request_) device_->health().request_replaced();
    request_ = request;
    has_request_ = true;
  }
  cv_.notify_one();
}

template <class Request>
void ThreadContext<Request>::thread_loop() {
  Json::CompactWriter writer;
  Request request{};
  while (!stop_) {
    heartbeat_->idle();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return has_request_ || stop_; });
      has_request_ = false;
      if (stop_) return;
      // The slot's old contents are never read again, so taking them is enough.
      std::swap(request, request_);
    }
    heartbeat_->busy();
    server_.serve(index_, request, writer);
  }
}

template <class Request>
void ThreadContext<Request>::stop() {
  {
    // Set under the lock, so that a thread about to wait cannot miss the wake-up; the
    // request left in the slot is never sent.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    if (has_request_) device_->health().request_not_sent(DeviceHealth::NotSent::Stopping);
    has_request_ = false;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}
