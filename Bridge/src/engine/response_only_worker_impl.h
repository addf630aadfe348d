#pragma once
// A request/response worker that also polls: its exchange loop asks every device of
// one type at a configured rate, on a fixed schedule, beside the bus requests, and
// publishes each answer as it comes (see ExchangeLoop). The concrete worker says, in
// loop_to_publish, which type that is; the loop is the request/response worker's.

#include "base/config_problems.h"
#include "base/log_event.h"
#include "engine/worker_impl.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

template <class RequestPubSubType, class ResponsePubSubType>
class ResponseOnlyWorkerImpl : public WorkerImpl<RequestPubSubType, ResponsePubSubType> {
  using Base = WorkerImpl<RequestPubSubType, ResponsePubSubType>;

 public:
  using typename Base::Request;
  using Base::Base;

  bool run(std::shared_ptr<GlobalResources> resources) override;

  virtual Request make_request_message(const std::string& device_name) = 0;
  virtual int get_message_hz() = 0;
  virtual void loop_to_publish() = 0;

  // Adds to the request/response worker's check: "request_freq", when given, is a
  // number of polls per second (read_rate).
  static void check_entry(const Json::Value& entry, const std::string& member, ConfigProblems& problems);
  // "request_freq" as the check and start-up alike read it: a whole number of polls per
  // second from 0 (ConfigProblems' WholeNumberRule, so "200" is 200 and "fast" is
  // refused), 0 when absent or null (rounds without pause). A negative rate, or one with
  // a fraction, would make a period of no pause or less.
  static WholeNumberReading read_rate(const Json::Value& entry);

  // The pause between polling rounds for a rate in polls per second, computed in
  // single precision; rates without a positive finite period give 0 or less.
  static std::int64_t period_us(int hz);

 protected:
  // For loop_to_publish: the loop polls the devices whose type() is device_type, a
  // round every sleep_us_, beside the bus requests.
  void poll_devices(const char* device_type);

  std::int64_t sleep_us_ = 0;

 private:
  // Before the loop starts, on the thread that starts it.
  void add_polls() override { loop_to_publish(); }
};

// ---------------------------------------------------------------------------

template <class Req, class Resp>
std::int64_t ResponseOnlyWorkerImpl<Req, Resp>::period_us(int hz) {
  const float period = 1.0f / static_cast<float>(hz) * 1000.0f * 1000.0f;
  if (!std::isfinite(period)) return 0;
  return static_cast<std::int64_t>(period);
}

template <class Req, class Resp>
WholeNumberReading ResponseOnlyWorkerImpl<Req, Resp>::read_rate(const Json::Value& entry) {
  static constexpr WholeNumberRule kRate{"a rate of polls per second", 0, std::numeric_limits<int>::max()};
  const Json::Value& freq = entry.get("request_freq", Json::Value());
  return read_whole_number(freq.isNull() ? Json::Value(0) : freq, kRate);
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::check_entry(const Json::Value& entry, const std::string& member,
                                                    ConfigProblems& problems) {
  Base::check_entry(entry, member, problems);
  const WholeNumberReading rate = read_rate(entry);
  if (rate.wrong_kind) {
    problems.wrong_type(member + "/request_freq", rate.why);
  } else if (!rate.value) {
    problems.wrong_value(member + "/request_freq", rate.why);
  }
}

template <class Req, class Resp>
bool ResponseOnlyWorkerImpl<Req, Resp>::run(std::shared_ptr<GlobalResources> resources) {
  // The rate is read before anything starts, so that a wrongly typed rate leaves
  // nothing half started.
  const WholeNumberReading rate = read_rate(this->config_);
  if (rate.wrong_kind) {
    this->report_wrong_member("request_freq");
    return false;
  }
  if (!rate.value) {
    log_event(LOG_ERR, nullptr, "Wrong value of member 'request_freq' in config of worker %s: %s\n", this->name(),
              rate.why.c_str());
    return false;
  }
  // A rate the rule accepts converts to the same number.
  sleep_us_ = period_us(get_message_hz());
  this->polling_ = true;
  this->poll_period_ = std::chrono::microseconds(sleep_us_);
  return Base::run(std::move(resources));
}

template <class Req, class Resp>
void ResponseOnlyWorkerImpl<Req, Resp>::poll_devices(const char* device_type) {
  const std::string type = device_type;
  Json::CompactWriter writer;
  // Every poll of a device is the same request, so its bytes are made once.
  for (size_t index = 0; index < this->slots_.size(); ++index) {
    auto& slot = *this->slots_[index];
    if (type != slot.device->type()) continue;
    slot.poll = make_request_message(slot.name);
    this->exchanges_->poll(index, this->encode_request(slot.poll, writer));
  }
}
