/*
 * Joins the bus as a short-lived participant and either prints the status samples a bridge
 * publishes or lists the endpoints that discovery reports. Middleware callbacks fill two stores,
 * the queue in StatusReader and the maps in Discoveries, each behind its own mutex, while the
 * command's thread polls them until it has enough, the deadline passes or a stop signal comes. The
 * listener is made before the participant and must outlive it. Results go to stdout and complaints
 * to stderr, so piped output holds nothing but results.
 */
#include "status_commands.h"

#include <fastdds/dds/builtin/topic/ParticipantBuiltinTopicData.hpp>
#include <fastdds/dds/builtin/topic/PublicationBuiltinTopicData.hpp>
#include <fastdds/dds/builtin/topic/SubscriptionBuiltinTopicData.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.hpp>
#include <fastdds/rtps/reader/ReaderDiscoveryStatus.hpp>
#include <fastdds/rtps/writer/WriterDiscoveryStatus.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "dds/TalvexPubSubTypes.h"
#include "dds/subscriber_instance.h"
#include "status_json.h"
#include "status_table.h"
#include "stop_signal.h"

namespace bridgectl {

namespace {

using Clock = std::chrono::steady_clock;
namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastdds::rtps;

// Several bridges may share a topic; each one's newest status is kept.
constexpr int kStatusHistory = 16;
// Discovery has told everything once it has been quiet this long after the bridge appeared.
constexpr std::chrono::milliseconds kQuietDiscovery{1000};
// How long a status that did not come waits for discovery to settle.
constexpr std::chrono::milliseconds kSettleLimit{5000};
// The bridge's participant is "talvex-bridge@<host>".
constexpr const char* kBridgeParticipant = "talvex-bridge@";
// Compared whole with the type name that discovery reports. If the message type is renamed, this
// must follow, or bridges that do write a status would count as silent.
constexpr const char* kStatusType = "Talvex::BridgeStatus";

void print_error(const std::string& line) { std::fprintf(stderr, "bridgectl: %s\n", line.c_str()); }

// A time-out of zero or less means no limit and gives time_point::max(). Callers may compare with
// that value but must not add to it, as the sum would overflow.
Clock::time_point deadline_of(const Invocation& invocation) {
  return invocation.timeout.count() > 0 ? Clock::now() + invocation.timeout : Clock::time_point::max();
}

// Hands statuses from the subscriber's callback to the thread that calls take(). The callback
// holds `this`, so the object must stay where it is once open() has been called.
class StatusReader {
 public:
  bool open(std::shared_ptr<orvek::dds::Context> context, const std::string& topic) {
    auto subscriber = std::make_shared<orvek::dds::SubscriberInstance<Talvex::BridgeStatusPubSubType>>();
    subscriber->read_latest_state();
    subscriber->keep_unread_samples(kStatusHistory);
    // The callback may run before open() returns. That works because the queue, mutex and
    // condition variable it uses are already constructed.
    if (!subscriber->initialize(std::move(context), topic, [this](const Talvex::BridgeStatus& s) { collect(s); },
                                false, 0)) {
      return false;
    }
    // Kept only after initialize() succeeded, so matched() stays false after a failed open().
    subscriber_ = subscriber;
    return true;
  }
  // Members are destroyed in reverse order, which would end the queue, the condition variable and
  // the mutex before the subscriber whose callback uses them. Letting go of the subscriber first
  // avoids that.
  ~StatusReader() { subscriber_.reset(); }

  bool matched() const { return subscriber_ && subscriber_->matched(); }

  // The statuses that came since the last call, waiting until one has, `deadline`
  // passes or a stop signal comes.
  std::deque<Talvex::BridgeStatus> take(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A signal cannot notify the condition variable, so the wait looks at it now and then.
    while (arrived_.empty() && !stop_requested() && Clock::now() < deadline) {
      // With an endless deadline the smaller value is the 50 ms slice, so max() itself is not
      // waited on. The wait releases the lock, which lets collect() in, and its notification ends
      // the slice early.
      cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    }
    // Swapping empties the queue in one step, so the caller can print without holding up
    // collect(). The result is empty when the deadline or a signal ended the wait.
    std::deque<Talvex::BridgeStatus> taken;
    taken.swap(arrived_);
    return taken;
  }

 private:
  void collect(const Talvex::BridgeStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_.push_back(status);
    cv_.notify_one();
  }

  std::shared_ptr<orvek::dds::SubscriberInstance<Talvex::BridgeStatusPubSubType>> subscriber_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Talvex::BridgeStatus> arrived_;
};

std::string encodings(const fdds::DataRepresentationQosPolicy& representation) {
  // An empty list is the middleware's default, XCDR1.
  if (representation.m_value.empty()) return "XCDR1";
  std::string text;
  for (const fdds::DataRepresentationId_t id : representation.m_value) {
    if (!text.empty()) text += ",";
    // XML is the one value the enumeration has left after the two XCDR versions. A writer offering
    // both of those reads "XCDR1,XCDR2", in the order of its own list.
    text += id == fdds::XCDR_DATA_REPRESENTATION    ? "XCDR1"
            : id == fdds::XCDR2_DATA_REPRESENTATION ? "XCDR2"
                                                   : "XML";
  }
  return text;
}

// This text is the key that ties names_, endpoints_ and bridges_ together, so all three must be
// filled through this function.
std::string guid_prefix_text(const rtps::GuidPrefix_t& prefix) {
  std::ostringstream text;
  text << prefix;
  return text.str();
}

// What discovery told of other participants' endpoints.
class Discoveries : public fdds::DomainParticipantListener {
 public:
  struct Endpoint {
    std::string topic;
    std::string type;
    std::string direction;  // "writer" or "reader"
    std::string encodings;
  };

  explicit Discoveries(std::string status_topic) : status_topic_(std::move(status_topic)) {}

  // Stores the latest name under the participant's prefix. It leaves last_news_ alone: only
  // endpoints count as news for the quiet period.
  void on_participant_discovery(fdds::DomainParticipant*, rtps::ParticipantDiscoveryStatus,
                                const fdds::ParticipantBuiltinTopicData& info, bool&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    names_[guid_prefix_text(info.guid.guidPrefix)] = info.participant_name.to_string();
  }

  void on_data_writer_discovery(fdds::DomainParticipant*, rtps::WriterDiscoveryStatus reason,
                                const fdds::PublicationBuiltinTopicData& info, bool&) override {
    // Only a newly found writer is recorded. A report of changed QoS would otherwise append the
    // same endpoint a second time.
    if (reason != rtps::WriterDiscoveryStatus::DISCOVERED_WRITER) return;
    add(info.participant_guid.guidPrefix,
        {info.topic_name.to_string(), info.type_name.to_string(), "writer", encodings(info.representation)});
  }

  void on_data_reader_discovery(fdds::DomainParticipant*, rtps::ReaderDiscoveryStatus reason,
                                const fdds::SubscriptionBuiltinTopicData& info, bool&) override {
    if (reason != rtps::ReaderDiscoveryStatus::DISCOVERED_READER) return;
    add(info.participant_guid.guidPrefix,
        {info.topic_name.to_string(), info.type_name.to_string(), "reader", encodings(info.representation)});
  }

  // The bridges on the bus that write endpoints but no status on any topic: their
  // participants' names.
  std::vector<std::string> bridges_without_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> silent;
    for (const auto& [participant, name] : names_) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that does not scan the rest of the name.
      if (name.rfind(kBridgeParticipant, 0) != 0) continue;
      const auto endpoints = endpoints_.find(participant);
      // A bridge with no endpoint reported so far is passed over, since discovery may just not
      // have got to them yet.
      if (endpoints == endpoints_.end()) continue;
      // Looks at the type and not the topic, so a bridge that writes its status under another
      // topic name than the one asked for is not called silent.
      const bool writes_status = std::any_of(endpoints->second.begin(), endpoints->second.end(), [](const Endpoint& e) {
        return e.direction == "writer" && e.type == kStatusType;
      });
      if (!writes_status) silent.push_back(name);
    }
    return silent;
  }

  // The participants that write the status topic, and when discovery last told something.
  std::set<std::string> bridges() {
    // Returns a copy, so the caller can use the set without the lock while callbacks go on adding
    // to it.
    std::lock_guard<std::mutex> lock(mutex_);
    return bridges_;
  }
  Clock::time_point last_news() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_news_;
  }

  std::string listing() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& bridge : bridges_) {
      // The subscript adds an empty name when the participant's own report has not come yet, so
      // the line is still printed, with the prefix alone to identify it.
      text += "participant " + names_[bridge] + " (" + bridge + ")\n";
      // Sorts by topic and keeps the order of discovery within one topic, so writers and readers
      // of a topic stand together. The pointers lead into endpoints_, which cannot change while
      // the lock is held.
      std::multimap<std::string, const Endpoint*> by_topic;
      for (const Endpoint& endpoint : endpoints_[bridge]) by_topic.emplace(endpoint.topic, &endpoint);
      size_t topic_width = 0;
      size_t type_width = 0;
      for (const auto& [topic, endpoint] : by_topic) {
        topic_width = std::max(topic_width, topic.size());
        type_width = std::max(type_width, endpoint->type.size());
      }
      for (const auto& [topic, endpoint] : by_topic) {
        // Pads to the widest entry plus two blanks: with a widest topic of 12 characters, one of 8
        // gets 6. The widths are maxima over the same entries, so the unsigned subtraction cannot
        // wrap.
        text += "  " + topic + std::string(topic_width - topic.size() + 2, ' ') + endpoint->type +
                std::string(type_width - endpoint->type.size() + 2, ' ') + endpoint->direction + "  " +
                endpoint->encodings + "\n";
      }
    }
    return text;
  }

 private:
  void add(const rtps::GuidPrefix_t& participant, Endpoint endpoint) {
    const std::string key = guid_prefix_text(participant);
    std::lock_guard<std::mutex> lock(mutex_);
    // Writing the status topic that was asked for is what makes a participant a bridge here;
    // reading it does not. The test must come before the move below, which takes the endpoint's
    // strings.
    if (endpoint.topic == status_topic_ && endpoint.direction == "writer") bridges_.insert(key);
    endpoints_[key].push_back(std::move(endpoint));
    last_news_ = Clock::now();
  }

  const std::string status_topic_;
  std::mutex mutex_;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::vector<Endpoint>> endpoints_;
  std::set<std::string> bridges_;
  // Starts at construction, so quiet time is counted from there until the first endpoint is
  // reported.
  Clock::time_point last_news_ = Clock::now();
};

int read_status(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation,
                Discoveries& discoveries) {
  StatusReader reader;
  if (!reader.open(std::move(context), invocation.topic)) {
    print_error("cannot create the reader of " + invocation.topic);
    return kExitBusFailure;
  }
  const Clock::time_point deadline = deadline_of(invocation);
  bool seen = false;
  bool in_error = false;
  while (!stop_requested()) {
    // The deadline limits only the wait for the first status. After that, watching has no limit
    // and ends with a stop signal, which makes take() return empty.
    const auto statuses = reader.take(seen && invocation.watch ? Clock::time_point::max() : deadline);
    for (const Talvex::BridgeStatus& status : statuses) {
      const std::string text = invocation.json ? status_json(status) + "\n"
                                               : (seen ? "\n" : "") + status_table(status, invocation.wide);
      std::fputs(text.c_str(), stdout);
      // Flushed each time, so a program reading from a pipe sees a status when it comes and not
      // when the buffer fills.
      std::fflush(stdout);
      seen = true;
      // Overwritten by each status, so the last one printed decides the exit status: an error that
      // clears while watching ends in kExitOk.
      in_error = any_device_in_error(status);
      // Leaves only the inner loop; the test after it ends the outer one. Further statuses from
      // the same take() are not printed.
      if (!invocation.watch) break;
    }
    if (seen && !invocation.watch) break;
    if (!seen && Clock::now() >= deadline) break;
  }
  if (!seen) {
    // Comes before the diagnosis below, because an interrupted wait says nothing about whether a
    // bridge is silent.
    if (stop_requested()) return kExitInterrupted;
    // A bridge whose permissions deny it the status topic serves requests without it.
    // Discovery has told of all its endpoints once it has been quiet for a while.
    const Clock::time_point settled = Clock::now() + kSettleLimit;
    // Goes on only while some bridge looks silent and endpoints are still coming in. If the last
    // one came 300 ms ago, this waits up to 700 ms more, and each new endpoint starts the second
    // again, within the 5 s limit.
    while (!discoveries.bridges_without_status().empty() && Clock::now() - discoveries.last_news() < kQuietDiscovery &&
           Clock::now() < settled && !stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked again, since a status writer may have been discovered during the wait.
    const std::vector<std::string> silent = discoveries.bridges_without_status();
    if (!silent.empty()) {
      print_error(silent.front() + " is on the bus but does not publish its status (its permissions deny it the " +
                  "status topic, or \"bridge_status\" is disabled: its log says which)");
      return kExitNoResponse;
    }
    print_error("no status on " + invocation.topic + " within " + std::to_string(invocation.timeout.count()) +
                " ms (" + (reader.matched() ? "a writer of it was found" : "nothing publishes it") +
                " on domain " + std::to_string(invocation.domain) + ")");
    return kExitNoResponse;
  }
  return in_error ? kExitDeviceError : kExitOk;
}


// A participant on the invocation's domain that tells `discoveries` what it finds; empty,
// after saying so, when none could be made.
std::shared_ptr<orvek::dds::Context> discovering_context(const Invocation& invocation, Discoveries& discoveries) {
  auto context = orvek::dds::Context::create(
      invocation.domain, orvek::dds::participant_name_on_this_host("bridgectl"), &discoveries);
  if (!context) print_error("cannot create the DDS participant");
  return context;
}

}  // namespace

int run_status(const Invocation& invocation) {
  Discoveries discoveries(invocation.topic);
  auto context = discovering_context(invocation, discoveries);
  if (!context) return kExitBusFailure;
  // The context is passed as a copy, so the participant outlives the reader, which ends with this
  // call.
  const int status = read_status(context, invocation, discoveries);
  // The participant goes before the listener it tells.
  context.reset();
  return status;
}

int run_list(const Invocation& invocation) {
  Discoveries discoveries(invocation.topic);
  auto context = discovering_context(invocation, discoveries);
  if (!context) return kExitBusFailure;
  const Clock::time_point deadline = deadline_of(invocation);
  while (!stop_requested() && Clock::now() < deadline) {
    // Quiet alone is not enough: an empty bus is quiet too, and a bridge may still appear before
    // the deadline. If endpoints keep coming, the deadline ends the wait and what is known by then
    // is printed.
    if (!discoveries.bridges().empty() && Clock::now() - discoveries.last_news() >= kQuietDiscovery) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool found = !discoveries.bridges().empty();
  if (found) {
    std::fputs(discoveries.listing().c_str(), stdout);
    std::fflush(stdout);
  }
  // The participant goes before the listener it tells.
  context.reset();
  // A listing that was printed counts as success, even if a stop signal cut the wait short.
  if (found) return kExitOk;
  if (stop_requested()) return kExitInterrupted;
  print_error("nothing publishes " + invocation.topic + " within " + std::to_string(invocation.timeout.count()) +
              " ms on domain " + std::to_string(invocation.domain));
  return kExitNoResponse;
}

}  // namespace bridgectl
