#pragma once
// A request/response worker that also polls: a thread asks every device of one type
// at a configured rate, on a fixed schedule, and publishes each answer as it comes
// (see DevicePoller). Bus requests are still served by the device request threads.

#include "device_poller.h"
#include "worker_impl.h"

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <vector>

template <class RequestPubSubType, class ResponsePubSubType>
class ResponseOnlyWorkerImpl : public WorkerImpl<RequestPubSubType, ResponsePubSubType>,
                               private DevicePoller::Handler {
  using Base = WorkerImpl<RequestPubSubType, ResponsePubSubType>;

 public:
  using typename Base::Request;
  using Base::Base;

  bool run(std::shared_ptr<GlobalResources> resources) override;
  void stop() override;

  virtual Request make_request_message(const std::string& device_name) = 0;
  virtual int get_message_hz() = 0;
  virtual void loop_to_publish() = 0;

  // Adds to the request/response worker's check: "request_freq", when given, is a
  // number of polls per second.
  static void check_entry(const Json::Value& entry, const std::string& member, ConfigProblems& problems);

  // The pause between polling rounds for a rate in polls per second, computed in
  // single precision; rates without a positive finite period give 0 or less.
  static std::int64_t period_us(int hz);

 protected:
  // The polling loop: a round over the devices whose type() is device_type every
  // sleep_us_ until loop_stop_ is seen.
  void poll_devices(const char* device_type);

  std::int64_t sleep_us_ = 0;
  std::atomic<bool> loop_stop_{false};
  std::shared_ptr<std::thread> loop_thread_;

 private:
  // A polled device: its request thread's context and the request of its polls.
  struct PolledDevice {
    std::shared_ptr<typename Base::ThreadContext> context;
    Request request;
  };

  void take_reply(size_t index, const std::string& reply) override;
  void hand_over(size_t index) override;

  // Made by run(), before the polling thread, so that stop() can always wake it.
  std::unique_ptr<DevicePoller> poller_;
  std::vector<PolledDevice> polled_;
};

// ---------------------------------------------------------------------------

template <class Req, class Resp>
std::int64_t ResponseOnlyWorkerImpl<Req, Resp>::period_us(int hz) {
  const float period = 1.0f / static_cast<float>(hz) * 1000.0f * 1000.0f;
  if (!std::isfinite(period)) return 0;
  return static_cast<std::int64_t>(period);
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::check_entry(const Json::Value& entry, const std::string& member,
                                                    ConfigProblems& problems) {
  Base::check_entry(entry, member, problems);
  const Json::Value& freq = entry["request_freq"];
  const Json::ValueType kind = freq.type();
  bool readable = kind == Json::nullValue || kind == Json::intValue || kind == Json::uintValue ||
                  kind == Json::realValue;
  if (readable) {
    try {
      Json::to_int(freq);
    } catch (const Json::Exception&) {
      readable = false;
    }
  }
  if (!readable) problems.wrong_type(member + "/request_freq");
}

template <class Req, class Resp>
bool ResponseOnlyWorkerImpl<Req, Resp>::run(std::shared_ptr<GlobalResources> resources) {
  // The rate is read before anything starts, so that a wrongly typed rate leaves
  // nothing half started.
  int hz = 0;
  try {
    hz = get_message_hz();
  } catch (const Json::Exception&) {
    this->report_wrong_member("request_freq");
    return false;
  }
  this->polling_ = true;
  if (!Base::run(std::move(resources))) return false;
  sleep_us_ = period_us(hz);
  loop_stop_ = false;
  poller_ = std::make_unique<DevicePoller>();
  this->resources_->progress_.watch(std::string("poller in ") + this->name(), poller_->heartbeat());
  loop_thread_ = std::make_shared<std::thread>([this] {
    pthread_setname_np(pthread_self(), "poller");
    loop_to_publish();
  });
  return true;
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::stop() {
  loop_stop_ = true;
  if (poller_) poller_->wake();
  if (loop_thread_) {
    loop_thread_->join();
    loop_thread_.reset();
  }
  Base::stop();
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::poll_devices(const char* device_type) {
  const std::string type = device_type;
  Json::CompactWriter writer;
  // Every poll of a device is the same request, so its bytes are made once.
  for (const auto& [name, context] : this->thread_contexts_) {
    if (type != context->device_->type()) continue;
    Request request = make_request_message(name);
    poller_->add(*context->device_, this->udp_protocol_, this->encode_request(request, writer));
    polled_.push_back({context, std::move(request)});
  }
  poller_->run(std::chrono::microseconds(sleep_us_), loop_stop_, *this);
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::take_reply(size_t index, const std::string& reply) {
  const PolledDevice& polled = polled_[index];
  Base::take_reply(*polled.context->device_, polled.request, reply);
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::hand_over(size_t index) {
  const PolledDevice& polled = polled_[index];
  polled.context->post_request(polled.request);
}
