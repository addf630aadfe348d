#pragma once
// The engine behind every worker: a response publisher, a request subscriber and one
// request thread per device. A request names its device; the subscriber hands it to
// that device's thread, which exchanges it with the device and publishes the answer.

#include "config_problems.h"
#include "device_instance.h"
#include "global_resources.h"
#include "json.h"
#include "message_mapping.h"
#include "worker.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

template <class RequestPubSubType, class ResponsePubSubType>
class WorkerImpl : public Worker {
 public:
  using RequestPubSub = RequestPubSubType;
  using ResponsePubSub = ResponsePubSubType;
  using Request = typename RequestPubSubType::type;
  using Response = typename ResponsePubSubType::type;

  // One device's request thread with its one-request slot: a request handed over
  // while an earlier one still waits replaces it.
  class ThreadContext {
   public:
    virtual ~ThreadContext() = default;

    // Never blocks on the device.
    void post_request(const Request& request);
    void thread_loop(WorkerImpl* worker);
    // Ends the thread after the exchange in progress and joins it.
    void stop();

    std::string name_;
    std::shared_ptr<std::thread> thread_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> has_request_{false};
    std::condition_variable cv_;
    Request request_{};
    std::shared_ptr<DeviceInstance> device_;
    std::shared_ptr<Heartbeat> heartbeat_ = std::make_shared<Heartbeat>();
  };

  // The name of a request member that no device may be sent (a set-point or gain that
  // is not a finite number), or nullptr. A plain function, since deliveries may still
  // call it while the worker's destructor runs.
  using UnsendableMember = const char* (*)(const Request& request);

  explicit WorkerImpl(const Json::Value& config, UnsendableMember unsendable_member = nullptr)
      : config_(config), unsendable_member_(unsendable_member) {}
  ~WorkerImpl() override;

  void stop() override;
  bool run(std::shared_ptr<GlobalResources> resources) override;

  virtual Json::Value message_to_request_json(const Request& request) = 0;
  virtual Response response_json_to_message(const Request& request, const Json::Value& reply) = 0;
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
  // What comes of a device's reply to a request: the response published, or the
  // failure counted and printed. An empty reply is a failed exchange that the device
  // has reported already.
  void take_reply(DeviceInstance& device, const Request& request, const std::string& reply);

  std::shared_ptr<orvek::dds::PublisherInstance<ResponsePubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<RequestPubSubType>> subscriber_;
  std::shared_ptr<GlobalResources> resources_;
  Json::Value config_;
  UDPProtocol udp_protocol_ = UDPProtocol::Json;
  // Set by a worker that polls: its responses count as published polls.
  bool polling_ = false;
  std::unordered_map<std::string, std::shared_ptr<ThreadContext>> thread_contexts_;

 private:
  void serve(ThreadContext& context, const Request& request, Json::CompactWriter& writer);
  void take_json_reply(DeviceInstance& device, const Request& request, const std::string& reply);
  void take_binary_reply(DeviceInstance& device, const Request& request, const std::string& reply);

  // Deliveries arrive on the middleware's thread while run() fills the context table
  // and stop() empties it; this lock keeps them apart.
  std::mutex contexts_mutex_;
  const UnsendableMember unsendable_member_;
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
  printf("Wrong type of member '%s' in config of worker %s\n", key, name());
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::check_entry(const Json::Value& entry, const std::string& member,
                                        ConfigProblems& problems) {
  const std::string protocol_member = member + "/protocol";
  try {
    const std::string protocol = protocol_name(entry);
    UDPProtocol unused;
    if (!udp_protocol_from_name(protocol, unused)) {
      problems.wrong_value(protocol_member, json_quoted(protocol) + " is neither \"Json\" nor \"FastBinary\"");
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
  if (udp_protocol_from_name(protocol, udp_protocol_)) {
    printf("Config %s to %s protocol.\n", topic.c_str(), protocol.c_str());
  } else {
    printf("Unknow udp_protocol[%d], config = %s\n", static_cast<int>(udp_protocol_),
           config_.toStyledString().c_str());
    return false;
  }

  auto publisher = std::make_shared<orvek::dds::PublisherInstance<Resp>>();
  if (!publisher->initialize(resources_->dds_context_, topic + "/response", false, 5000)) {
    printf("Failed to create publisher\n");
    return false;
  }
  publisher_ = publisher;

  // Called without virtual dispatch: deliveries can still arrive while the worker's
  // destructor runs, after its derived part is gone.
  std::function<void(const Request&)> callback = [this](const Request& request) {
    WorkerImpl::subscriber_callback(request);
  };
  subscriber_ = orvek::dds::create_dds_subscriber<Req>(resources_->dds_context_, topic + "/request", callback, false,
                                                        5000);
  if (!subscriber_) {
    printf("Failed to create subscriber.\n");
    return false;
  }

  std::lock_guard<std::mutex> lock(contexts_mutex_);
  for (const auto& [name, device] : resources_->devices_) {
    auto context = std::make_shared<ThreadContext>();
    context->name_ = name;
    context->device_ = device;
    context->thread_ = std::make_shared<std::thread>(&ThreadContext::thread_loop, context.get(), this);
    pthread_setname_np(context->thread_->native_handle(), name.substr(0, 15).c_str());
    resources_->progress_.watch(name + " in " + this->name(), context->heartbeat_);
    thread_contexts_[name] = context;
  }
  return true;
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::stop() {
  // The contexts stay in the table while they are stopped one by one, so a request
  // that arrives meanwhile still finds its device (and is dropped by its stopped
  // thread); the table is emptied at the end.
  std::vector<std::shared_ptr<ThreadContext>> contexts;
  {
    std::lock_guard<std::mutex> lock(contexts_mutex_);
    for (const auto& entry : thread_contexts_) contexts.push_back(entry.second);
  }
  for (const auto& context : contexts) context->stop();
  std::lock_guard<std::mutex> lock(contexts_mutex_);
  thread_contexts_.clear();
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::subscriber_callback(const Request& request) {
  std::lock_guard<std::mutex> lock(contexts_mutex_);
  const auto found = thread_contexts_.find(request.target);
  if (found == thread_contexts_.end()) {
    printf("Can not found device by name: [%s]\n", request.target.c_str());
    return;
  }
  // Refused before it takes the slot, so it never displaces a request waiting there.
  if (const char* member = unsendable_member_ ? unsendable_member_(request) : nullptr) {
    printf("Refused request for device [%s]: %s is not a finite number\n", request.target.c_str(), member);
    return;
  }
  found->second->post_request(request);
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::serve(ThreadContext& context, const Request& request, Json::CompactWriter& writer) {
  const std::string bytes = encode_request(request, writer);
  if (bytes.empty()) {
    printf("Recv a null message.\n");
    return;
  }
  take_reply(*context.device_, request, context.device_->sendrecv(bytes, udp_protocol_));
}

template <class Req, class Resp>
std::string WorkerImpl<Req, Resp>::encode_request(const Request& request, Json::CompactWriter& writer) {
  if (udp_protocol_ == UDPProtocol::FastBinary) return message_to_request_binary(request);
  const Json::Value document = message_to_request_json(request);
  return document.isNull() ? std::string() : writer.write(document);
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::take_reply(DeviceInstance& device, const Request& request, const std::string& reply) {
  if (udp_protocol_ == UDPProtocol::FastBinary) {
    take_binary_reply(device, request, reply);
  } else {
    take_json_reply(device, request, reply);
  }
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::take_json_reply(DeviceInstance& device, const Request& request, const std::string& reply) {
  const Json::Value parsed = Json::parse_string(reply);
  // A reply as long as the device's reply buffer may have lost its end there.
  if (parsed.isNull() || reply.size() >= DeviceInstance::kReplyCapacity) {
    if (!reply.empty()) device.health().bad_reply();
    if (device.failures().failed(FailureKind::ParseFailed, reply.empty())) {
      printf("Parse response failed: %s\n", reply.c_str());
    }
    return;
  }
  Response response;
  try {
    response = response_json_to_message(request, parsed);
  } catch (const Json::Exception&) {
    // A reply whose values cannot be converted is treated like one that did not parse.
    device.health().bad_reply();
    if (device.failures().failed(FailureKind::ParseFailed)) {
      printf("Parse response failed: %s\n", reply.c_str());
    }
    return;
  }
  device.failures().answered();
  status_refuses(response.status) ? device.health().bad_reply() : device.health().answered();
  publisher_->publish_message(response);
  if (polling_) device.health().poll_published();
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::take_binary_reply(DeviceInstance& device, const Request& request,
                                              const std::string& reply) {
  if (reply.empty()) return;
  if (!check_response_binary(reply)) {
    device.health().bad_reply();
    if (device.failures().failed(FailureKind::CheckFailed)) {
      printf("Failed to check response data. size = %d\n", static_cast<int>(reply.size()));
    }
    return;
  }
  device.failures().answered();
  device.health().answered();
  publisher_->publish_message(response_binary_to_message(request, reply));
  if (polling_) device.health().poll_published();
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::ThreadContext::post_request(const Request& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (has_request_) device_->health().request_replaced();
    request_ = request;
    has_request_ = true;
  }
  cv_.notify_one();
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::ThreadContext::thread_loop(WorkerImpl* worker) {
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
    worker->serve(*this, request, writer);
  }
}

template <class Req, class Resp>
void WorkerImpl<Req, Resp>::ThreadContext::stop() {
  {
    // Set under the lock, so that a thread about to wait cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
}
