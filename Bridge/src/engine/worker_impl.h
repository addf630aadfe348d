#pragma once
// The engine behind every worker: a response publisher, a request subscriber, and one
// exchange loop that serves every UDP device (see ExchangeLoop). A request names its
// device; the subscriber puts it into that device's one-request slot (the newest
// replaces one still waiting) and tells the loop, which sends it as soon as the
// device's client is free, and publishes the answer as it arrives. A device that is no
// UDP device (the IMU) has a request thread of its own with the same slot
// (ThreadContext). The worker speaks one wire form, through that form's codec.

#include "base/config_problems.h"
#include "base/json.h"
#include "base/log_event.h"
#include "base/printable_text.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"
#include "devices/device_instance.h"
#include "devices/wire_form.h"
#include "engine/exchange_loop.h"
#include "engine/global_resources.h"
#include "engine/message_mapping.h"
#include "engine/refusal_summary.h"
#include "engine/reply_check.h"
#include "engine/response_publisher.h"
#include "engine/served_requests.h"
#include "engine/thread_context.h"
#include "engine/worker.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

template <class RequestPubSubType, class ResponsePubSubType>
class WorkerImpl : public Worker,
                   private ExchangeLoop::Handler,
                   private ThreadContext<typename RequestPubSubType::type>::Server {
 public:
  using RequestPubSub = RequestPubSubType;
  using ResponsePubSub = ResponsePubSubType;
  using Request = typename RequestPubSubType::type;
  using Response = typename ResponsePubSubType::type;

  // The name of a request member that no device may be sent (a set-point or gain that
  // is not a finite number), or nullptr. A plain function, since deliveries may still
  // call it while the worker's destructor runs.
  using UnsendableMember = const char* (*)(const Request& request);
  // The first member of a response that the bridge cannot vouch for (a number that is
  // not finite, a text that is not UTF-8), so that it is not published.
  using UnvouchedValue = UnvouchedMember (*)(const Response& response);

  explicit WorkerImpl(const Json::Value& config, UnsendableMember unsendable_member = nullptr,
                      UnvouchedValue unvouched_value = nullptr)
      : config_(config), unsendable_member_(unsendable_member), unvouched_value_(unvouched_value) {}
  ~WorkerImpl() override;

  void stop() override;
  bool run(std::shared_ptr<GlobalResources> resources) override;

  virtual Json::Value message_to_request_json(const Request& request) = 0;
  virtual Response response_json_to_message(const Request& request, const Json::Value& reply) = 0;
  // The request's text for a Json device: its document through the compact writer,
  // empty for a null document. A worker with a writer made for its document overrides
  // it with the same bytes, made without a Json::Value.
  virtual std::string message_to_request_text(const Request& request, Json::CompactWriter& writer) {
    const Json::Value document = message_to_request_json(request);
    return document.isNull() ? std::string() : writer.write(document);
  }
  // The response read from a reply without a Json::Value, true when the worker has a
  // reader for it that can; false, `response` untouched, leaves the reply to
  // read_json_document. Only replies that read_json_document would take are read here.
  virtual bool response_text_to_message(const Request&, const std::string&, Response&) { return false; }
  // What a Json reply becomes: the response, or why it is refused (nullptr when it is
  // not). read_json_reply tries response_text_to_message first; read_json_document is
  // jsoncpp's reading alone.
  const char* read_json_reply(const Request& request, const std::string& reply, Response& response);
  const char* read_json_document(const Request& request, const std::string& reply, Response& response);
  virtual std::string message_to_request_binary(const Request&) { return std::string(); }
  virtual Response response_binary_to_message(const Request&, const std::string&) { return Response{}; }
  virtual bool check_response_binary(const std::string&) { return false; }
  virtual void subscriber_callback(const Request& request);

  // Reports what run() would refuse in a worker entry, without creating anything;
  // `member` names the entry, as "workers/2".
  static void check_entry(const Json::Value& entry, const std::string& member, ConfigProblems& problems);

 protected:
  // The entry's "protocol" text; raises Json::LogicError for a member of the wrong kind.
  // Fetched with its default, then converted: a null protocol reads as "", an unknown one.
  static std::string protocol_name(const Json::Value& entry) { return entry.get("protocol", "Json").asString(); }

  // Prints the report of a worker entry member of the wrong JSON kind.
  void report_wrong_member(const char* key) const;

  // The bytes a request becomes for a device in the worker's protocol; empty when it
  // has no such form.
  std::string encode_request(const Request& request, Json::CompactWriter& writer);
  // What comes of a device's reply to a request: the response published, stamped with
  // the reply's arrival, or the failure counted and printed. An empty reply is a failed
  // exchange that the device has reported already.
  void take_reply(DeviceInstance& device, const Request& request, const DeviceReply& reply);

  std::shared_ptr<orvek::dds::PublisherInstance<ResponsePubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<RequestPubSubType>> subscriber_;
  std::shared_ptr<GlobalResources> resources_;
  Json::Value config_;
  UDPProtocol udp_protocol_ = UDPProtocol::Json;
  // Set by a worker that polls: its responses count as published polls, and its loop
  // polls with this period.
  bool polling_ = false;
  std::optional<std::chrono::microseconds> poll_period_;
  // The request threads, of the devices that are no UDP devices.
  std::unordered_map<std::string, std::shared_ptr<ThreadContext<Request>>> thread_contexts_;

  // Called by run() once the devices have their slots and before the loop starts: a
  // polling worker gives the loop its polls here (ExchangeLoop::poll).
  virtual void add_polls() {}
  // Every device, in the loop's order.
  struct DeviceSlot {
    std::string name;
    std::shared_ptr<DeviceInstance> device;
    // The request thread of a device that the loop does not drive.
    std::shared_ptr<ThreadContext<Request>> thread;
    // Set for a device that does not answer this worker's kind of request.
    const SingleKindDevice* refuses = nullptr;
    // The one-request slot of a device that it does, filled by the subscriber. A request
    // waiting there is announced to the device's client (nullptr: no UDP device).
    orvek::udp::ClientImpl* client = nullptr;
    std::mutex mutex;
    bool waiting = false;
    Request request{};
    // The loop thread's own: the bus request in flight, and the poll's request.
    Request in_flight{};
    Request poll{};
  };
  std::vector<std::unique_ptr<DeviceSlot>> slots_;
  std::unique_ptr<ExchangeLoop> exchanges_;
  std::atomic<bool> loop_stop_{false};
  std::shared_ptr<std::thread> loop_thread_;

 private:
  // How the worker speaks one wire form (devices/wire_form.h): the bytes a request
  // becomes, a poll's too, and what a reply becomes. A worker picks its form's codec
  // once, as it starts, so that no exchange asks which form it speaks.
  struct WireCodec {
    UDPProtocol protocol;
    std::string (*encode)(WorkerImpl& worker, const Request& request, Json::CompactWriter& writer);
    void (*take_reply)(WorkerImpl& worker, DeviceInstance& device, const Request& request, const DeviceReply& reply);
  };
  // The codec of the form; nullptr for a form that workers do not speak.
  static const WireCodec* wire_codec(const WireForm* form);

  std::optional<std::string> take_request(size_t index) override;
  void take_reply(size_t index, ExchangeLoop::Purpose purpose, const DeviceReply& reply) override;
  void hand_over(size_t index) override;
  void serve(size_t index, const Request& request, Json::CompactWriter& writer) override;
  bool create_subscriber(const std::string& topic);
  void take_json_reply(DeviceInstance& device, const Request& request, const DeviceReply& reply);
  void take_binary_reply(DeviceInstance& device, const Request& request, const DeviceReply& reply);
  void publish(DeviceInstance& device, Response& response, const DeviceReply& reply);
  // Takes the request out of the loop's slot: `slot.in_flight` holds it. False when
  // none waited.
  bool take_from_slot(DeviceSlot& slot);
  // Why the bridge cannot vouch for the response's values; empty when it can.
  std::string unvouched_reason(const Response& response) const;

  const UnsendableMember unsendable_member_;
  const UnvouchedValue unvouched_value_;
  const WireCodec* codec_ = wire_codec(wire_form(UDPProtocol::Json));
  // For the loop thread's encoding of bus requests.
  Json::CompactWriter loop_writer_;
  std::unordered_map<std::string, size_t> slot_of_;
  // Destroyed after the subscriber, so that its last lines count every delivery.
  RefusalSummary refusals_;
};

// ---------------------------------------------------------------------------

template <class Req, class Resp>
WorkerImpl<Req, Resp>::~WorkerImpl() {
  // The subscriber goes first, so that no delivery can reach a worker whose
  // members are being destroyed.
  subscriber_.reset();
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::report_wrong_member(const char* key) const {
  log_event(LOG_ERR, nullptr, "Wrong type of member '%s' in config of worker %s\n", key, name());
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::check_entry(const Json::Value& entry, const std::string& member,
                                        ConfigProblems& problems) {
  const std::string protocol_member = member + "/protocol";
  try {
    const std::string protocol = protocol_name(entry);
    if (!wire_codec(wire_form_named(protocol))) {
      problems.wrong_value(protocol_member, json_quoted(protocol) + " is " + wire_form_choice());
    }
  } catch (const Json::Exception&) {
    problems.wrong_type(protocol_member);
  }
}

template <class Req, class Resp>
bool WorkerImpl<Req, Resp>::run(std::shared_ptr<GlobalResources> resources) {
  resources_ = std::move(resources);
  std::string topic;
  std::string protocol;
  try {
    topic = Json::get_string(config_, "topic", "");
  } catch (const Json::Exception&) {
    report_wrong_member("topic");
    return false;
  }
  try {
    protocol = protocol_name(config_);
  } catch (const Json::Exception&) {
    report_wrong_member("protocol");
    return false;
  }
  const WireForm* form = wire_form_named(protocol);
  if (const WireCodec* codec = wire_codec(form)) {
    udp_protocol_ = form->protocol;
    codec_ = codec;
    log_event(LOG_INFO, nullptr, "Config %s to %s protocol.\n", printable_text(topic).c_str(), protocol.c_str());
  } else {
    log_event(LOG_ERR, nullptr, "Unknow udp_protocol[%d], config = %s\n", static_cast<int>(udp_protocol_),
              config_.toStyledString().c_str());
    return false;
  }

  publisher_ = response_publisher<Resp>(resources_->dds_context_, topic);
  if (publisher_ == nullptr) return false;

  exchanges_ = std::make_unique<ExchangeLoop>();
  if (!exchanges_->ready()) return false;
  for (const auto& [name, device] : resources_->devices_) {
    auto slot = std::make_unique<DeviceSlot>();
    slot->name = name;
    slot->device = device;
    slot->refuses = refusing_device(device->type(), this->name());
    slot_of_[name] = slots_.size();
    if (exchanges_->add(*device, udp_protocol_)) {
      slot->client = exchanges_->client(slots_.size());
    } else {
      // Named after the device in top -H and perf.
      typename ThreadContext<Request>::Server& server = *this;
      auto context = std::make_shared<ThreadContext<Request>>(name, slots_.size(), device, server);
      resources_->progress_.watch(name + " in " + this->name(), context->heartbeat());
      thread_contexts_[name] = context;
      slot->thread = context;
    }
    slots_.push_back(std::move(slot));
  }
  add_polls();
  resources_->progress_.watch(std::string("exchange loop of ") + this->name(), exchanges_->heartbeat());
  loop_stop_ = false;
  loop_thread_ = std::make_shared<std::thread>([this] {
    // Shown in top -H and perf, cut to the 15 characters the kernel keeps.
    pthread_setname_np(pthread_self(), std::string(name()).substr(0, 15).c_str());
    exchanges_->run(poll_period_, loop_stop_, *this);
  });
  // Last, so that no request arrives before everything that serves it exists.
  return create_subscriber(topic + "/request");
}

template <class Req, class Resp>
bool WorkerImpl<Req, Resp>::create_subscriber(const std::string& topic) {
  // Called without virtual dispatch: deliveries can still arrive while the worker's
  // destructor runs, after its derived part is gone.
  std::function<void(const Request&)> callback = [this](const Request& request) {
    WorkerImpl::subscriber_callback(request);
  };
  // Deep enough for a burst of one request to every device, taken all at once.
  const int depth = std::max<int>(16, 4 * static_cast<int>(slots_.size()));
  subscriber_ = orvek::dds::create_dds_subscriber<Req>(resources_->dds_context_, topic, callback, false, 5000, depth);
  if (!subscriber_) {
    log_event(LOG_ERR, nullptr, "Failed to create subscriber.\n");
    return false;
  }
  return true;
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::stop() {
  loop_stop_ = true;
  if (exchanges_) exchanges_->wake();
  if (loop_thread_) {
    loop_thread_->join();
    loop_thread_.reset();
  }
  // A request that arrives from now on still finds its device, and is counted as not
  // sent; so is one the stopped loop left in its slot.
  for (const auto& slot : slots_) {
    if (take_from_slot(*slot)) slot->device->health().request_not_sent(DeviceHealth::NotSent::Stopping);
  }
  for (const auto& entry : thread_contexts_) entry.second->stop();
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::subscriber_callback(const Request& request) {
  const auto found = slot_of_.find(request.target);
  if (found == slot_of_.end()) {
    // Before run() there are no resources to count in, nor any device.
    if (resources_) resources_->unknown_requests_->fetch_add(1, std::memory_order_relaxed);
    if (refusals_.refused(RefusalReason::UnknownTarget, request.target)) {
      log_event(LOG_WARNING, nullptr, "Can not found device by name: [%s]\n", printable_text(request.target).c_str());
    }
    return;
  }
  DeviceSlot& slot = *slots_[found->second];
  slot.device->health().request_received();
  // Refused before they take the slot, so they never displace a request waiting there.
  if (const SingleKindDevice* device = slot.refuses) {
    slot.device->health().request_refused();
    if (refusals_.refused(RefusalReason::WrongKind, request.target)) {
      const std::string target = printable_text(request.target);
      log_event(LOG_WARNING, request.target.c_str(), "Refused request for device [%s]: %s is %s and answers only %s\n",
                target.c_str(), target.c_str(), device->is, device->answers);
    }
    return;
  }
  if (const char* member = unsendable_member_ ? unsendable_member_(request) : nullptr) {
    slot.device->health().request_refused();
    if (refusals_.refused(RefusalReason::NotFinite, request.target, member)) {
      log_event(LOG_WARNING, request.target.c_str(), "Refused request for device [%s]: %s is not a finite number\n",
                printable_text(request.target).c_str(), member);
    }
    return;
  }
  if (slot.thread) {
    slot.thread->post_request(request);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Read under the slot's lock, which stop() takes to empty the slot after the loop
    // has ended: a request is either left for it there or counted here.
    if (loop_stop_) {
      slot.device->health().request_not_sent(DeviceHealth::NotSent::Stopping);
      return;
    }
    if (slot.waiting) {
      slot.device->health().request_replaced();
    } else if (slot.client) {
      slot.client->request_waiting();
    }
    slot.request = request;
    slot.waiting = true;
  }
  exchanges_->request_waiting(found->second);
}

template <class Req, class Resp>
bool WorkerImpl<Req, Resp>::take_from_slot(DeviceSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.waiting) return false;
  slot.waiting = false;
  std::swap(slot.in_flight, slot.request);
  if (slot.client) slot.client->request_taken();
  return true;
}

template <class Req, class Resp>
std::optional<std::string> WorkerImpl<Req, Resp>::take_request(size_t index) {
  DeviceSlot& slot = *slots_[index];
  if (!take_from_slot(slot)) return std::nullopt;
  std::string bytes = encode_request(slot.in_flight, loop_writer_);
  if (bytes.empty()) {
    slot.device->health().request_refused();
    log_event(LOG_WARNING, slot.name.c_str(), "Recv a null message.\n");
    return std::nullopt;
  }
  return bytes;
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::take_reply(size_t index, ExchangeLoop::Purpose purpose, const DeviceReply& reply) {
  DeviceSlot& slot = *slots_[index];
  take_reply(*slot.device, purpose == ExchangeLoop::Purpose::Poll ? slot.poll : slot.in_flight, reply);
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::hand_over(size_t index) {
  DeviceSlot& slot = *slots_[index];
  if (slot.thread) slot.thread->post_request(slot.poll);
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::serve(size_t index, const Request& request, Json::CompactWriter& writer) {
  DeviceSlot& slot = *slots_[index];
  const std::string bytes = encode_request(request, writer);
  if (bytes.empty()) {
    slot.device->health().request_refused();
    log_event(LOG_WARNING, slot.name.c_str(), "Recv a null message.\n");
  } else {
    take_reply(*slot.device, request, slot.device->exchange(bytes, udp_protocol_));
  }
  // Without a schedule the loop hands the next poll over once this one is served.
  exchanges_->poll_served(index);
}

template <class Req, class Resp>
const typename WorkerImpl<Req, Resp>::WireCodec* WorkerImpl<Req, Resp>::wire_codec(const WireForm* form) {
  // One codec a form, each on the worker's conversions of that form.
  static constexpr WireCodec kCodecs[] = {
      {UDPProtocol::Json,
       [](WorkerImpl& worker, const Request& request, Json::CompactWriter& writer) {
         return worker.message_to_request_text(request, writer);
       },
       [](WorkerImpl& worker, DeviceInstance& device, const Request& request, const DeviceReply& reply) {
         worker.take_json_reply(device, request, reply);
       }},
      {UDPProtocol::FastBinary,
       [](WorkerImpl& worker, const Request& request, Json::CompactWriter&) {
         return worker.message_to_request_binary(request);
       },
       [](WorkerImpl& worker, DeviceInstance& device, const Request& request, const DeviceReply& reply) {
         worker.take_binary_reply(device, request, reply);
       }},
  };
  if (form == nullptr) return nullptr;
  for (const WireCodec& codec : kCodecs) {
    if (codec.protocol == form->protocol) return &codec;
  }
  return nullptr;
}

template <class Req, class Resp>
std::string WorkerImpl<Req, Resp>::encode_request(const Request& request, Json::CompactWriter& writer) {
  return codec_->encode(*this, request, writer);
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::take_reply(DeviceInstance& device, const Request& request, const DeviceReply& reply) {
  codec_->take_reply(*this, device, request, reply);
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::take_json_reply(DeviceInstance& device, const Request& request,
                                            const DeviceReply& reply) {
  if (reply.bytes.empty()) {
    // The failed exchange is counted already; its first failure also says so here.
    if (device.failures().failed(FailureKind::ParseFailed, true)) {
      log_event(LOG_ERR, device.name().c_str(), "Parse response failed: \n");
    }
    return;
  }
  Response response;
  const char* refused = read_json_reply(request, reply.bytes, response);
  const std::string why = refused != nullptr ? std::string(refused) : unvouched_reason(response);
  if (!why.empty()) {
    device.health().bad_reply();
    if (device.failures().failed(FailureKind::ParseFailed)) {
      log_event(LOG_ERR, device.name().c_str(), "Parse response failed: %s (%s)\n",
                printable_text(reply.bytes).c_str(), why.c_str());
    }
    return;
  }
  publish(device, response, reply);
}

template <class Req, class Resp>
const char* WorkerImpl<Req, Resp>::read_json_reply(const Request& request, const std::string& reply,
                                                   Response& response) {
  return response_text_to_message(request, reply, response) ? nullptr : read_json_document(request, reply, response);
}

template <class Req, class Resp>
const char* WorkerImpl<Req, Resp>::read_json_document(const Request& request, const std::string& reply,
                                                      Response& response) {
  return read_reply_document(
      reply, [&](const Json::Value& document) { return response_json_to_message(request, document); }, response);
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::take_binary_reply(DeviceInstance& device, const Request& request,
                                              const DeviceReply& reply) {
  if (reply.bytes.empty()) return;
  if (!check_response_binary(reply.bytes)) {
    device.health().bad_reply();
    if (device.failures().failed(FailureKind::CheckFailed)) {
      log_event(LOG_ERR, device.name().c_str(), "Failed to check response data. size = %d\n",
                static_cast<int>(reply.bytes.size()));
    }
    return;
  }
  Response response = response_binary_to_message(request, reply.bytes);
  const std::string why = unvouched_reason(response);
  if (!why.empty()) {
    device.health().bad_reply();
    if (device.failures().failed(FailureKind::CheckFailed)) {
      log_event(LOG_ERR, device.name().c_str(), "Failed to check response data. size = %d (%s)\n",
                static_cast<int>(reply.bytes.size()), why.c_str());
    }
    return;
  }
  publish(device, response, reply);
}

template <class Req, class Resp>
std::string WorkerImpl<Req, Resp>::unvouched_reason(const Response& response) const {
  const UnvouchedMember found = unvouched_value_ ? unvouched_value_(response) : UnvouchedMember{};
  return found.key != nullptr ? std::string(found.key) + " " + found.why : std::string();
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::publish(DeviceInstance& device, Response& response, const DeviceReply& reply) {
  // The data are as old as the reply they came in, however late it was read.
  response.timestamp = static_cast<std::uint64_t>(reply.arrival_ns);
  device.failures().answered();
  status_refuses(response.status) ? device.health().bad_reply() : device.health().answered();
  publisher_->publish_message(response);
  if (polling_) device.health().poll_published();
}
