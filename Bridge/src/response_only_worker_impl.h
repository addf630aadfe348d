#pragma once
// A request/response worker that also polls: a thread hands a fresh request for
// every device of one type to that device's request thread at a configured rate.

#include "worker_impl.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>

template <class RequestPubSubType, class ResponsePubSubType>
class ResponseOnlyWorkerImpl : public WorkerImpl<RequestPubSubType, ResponsePubSubType> {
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
  // The polling loop: rounds over the devices whose type() is device_type until
  // loop_stop_ is seen, pausing sleep_us_ between rounds.
  void poll_devices(const char* device_type);

  std::int64_t sleep_us_ = 0;
  std::atomic<bool> loop_stop_{false};
  std::shared_ptr<std::thread> loop_thread_;

 private:
  // Sleeps sleep_us_, resuming after signals; another error ends the pause early.
  void pause() const;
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
  if (!Base::run(std::move(resources))) return false;
  sleep_us_ = period_us(hz);
  loop_stop_ = false;
  loop_thread_ = std::make_shared<std::thread>([this] { loop_to_publish(); });
  return true;
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::stop() {
  loop_stop_ = true;
  if (loop_thread_) {
    loop_thread_->join();
    loop_thread_.reset();
  }
  Base::stop();
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::poll_devices(const char* device_type) {
  const std::string type = device_type;
  while (!loop_stop_) {
    for (const auto& [name, context] : this->thread_contexts_) {
      if (type != context->device_->type()) continue;
      context->post_request(make_request_message(name));
    }
    if (sleep_us_ >= 1) pause();
  }
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::pause() const {
  timespec remaining{static_cast<time_t>(sleep_us_ / 1000000), static_cast<long>(sleep_us_ % 1000000) * 1000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
