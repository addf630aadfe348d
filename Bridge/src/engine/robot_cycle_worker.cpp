/*
 * Turns one command for several joints into one request per joint, gathers the replies and
 * publishes one state per cycle. Commands and timed polling rounds open a Cycle and fill the slot
 * of a joint's Station; the exchange loop fetches the slot through take_request and hands the
 * answer to take_reply, which ends that joint's part. The last awaited joint publishes the cycle
 * and the older ones still open. Callback, clock, watchdog and loop share cycles and slots under
 * mutex_; run() starts the subscriber last, and stop() ends the threads that fill slots before the
 * loop.
 */
#include "engine/robot_cycle_worker.h"

#include "base/json.h"
#include "base/log_event.h"
#include "base/printable_text.h"
#include "base/wall_clock.h"
#include "devices/wire_form.h"
#include "engine/fixed_documents.h"
#include "engine/global_resources.h"
#include "engine/kind_reply.h"
#include "engine/message_mapping.h"
#include "engine/reply_check.h"
#include "engine/response_publisher.h"
#include "engine/workers.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace {

using Talvex::RobotJointCommand;
using Talvex::RobotJointState;

// The upper bound keeps poll_clock's integer division above zero: 100000 states per second still
// give a period of 10 us. A rate of 0 starts no clock thread.
constexpr WholeNumberRule kStateFreq{"a rate of states per second", 0, 100000};
constexpr const char* kMotorType = "MotorV2";
constexpr const char* kImuType = "IMU";

// The set-point kinds a command may carry, one row each.
enum class SetPointKind { Position, Current };
struct SetPointRow {
  const char* mode;
  SetPointKind kind;
};
constexpr SetPointRow kSetPoints[] = {{"position", SetPointKind::Position}, {"current", SetPointKind::Current}};

// The match is exact, and an unknown mode gives nullptr. refusal() turns such commands away and
// trip() writes only modes listed here, so command_callback and encode dereference the row without
// a test.
const SetPointRow* set_point_row(const std::string& mode) {
  for (const SetPointRow& row : kSetPoints) {
    if (mode == row.mode) return &row;
  }
  return nullptr;
}

// All four numbers are checked whatever the mode, so a position set-point with a NaN in its unused
// current is refused too.
bool finite_values(const RobotJointCommand& joint) {
  return std::isfinite(joint.position) && std::isfinite(joint.velocity_ff) && std::isfinite(joint.current_ff) &&
         std::isfinite(joint.current);
}

// A joint's Json reply read as its request kind's workers read it, into the joint's state.
template <class Request, class Response, class Fields>
const char* read_joint_json(const std::string& target, const std::string& bytes, const Fields& fields,
                            RobotJointState& state) {
  Request request;
  request.target = target;
  Response response;
  const char* refused = read_kind_reply(request, bytes, fields, response);
  // The fields are copied even when the reply is refused, so the caller has to look at the
  // returned reason before it uses the state, as read_reply does.
  state.position = response.position;
  state.velocity = response.velocity;
  state.current = response.current;
  state.status = response.status;
  return refused;
}

// The check and start-up alike: the configuration has an IMU device of that name,
// whether or not this run creates it.
bool configured_imu(const Json::Value& devices, const std::string& name) {
  // The kind tests come before the indexing because jsoncpp raises an error when a string or a
  // number is indexed by name. A device without "type" compares as null and gives false.
  return devices.isObject() && devices.isMember(name) && devices[name].isObject() &&
         devices[name]["type"] == kImuType;
}

// The frame's values as the IMU's state response carries them (the IMU device's reply
// document), single precision as the frame has them.
Talvex::RobotIMUState imu_part(const std::string& source, const ImuFrameSnapshot& frame) {
  using Talvex::RobotIMUState;
  const imu_packet_91& p = frame.packet;
  RobotIMUState imu;
  imu.source = source;
  imu.frame_type = "HI91";
  imu.system_time_ms = p.system_time_ms;
  imu.arrival = static_cast<std::uint64_t>(frame.arrival);
  imu.temperature = static_cast<float>(p.temperature);
// The list macro applies this to each field it names, so a name in that list needs a member of the
// same name in RobotIMUState or the code does not compile.
#define IMU_STATE_FIELD(name, value) imu.name = value;
  IMU_PACKET_91_REALS(IMU_STATE_FIELD, p)
#undef IMU_STATE_FIELD
  return imu;
}

// The first of every power of two: a flood of one mistake is counted, not logged each time.
bool worth_a_line(std::uint64_t count) { return (count & (count - 1)) == 0; }

}  // namespace

RobotCycleWorker::~RobotCycleWorker() {
  // No delivery may reach a worker whose members are being destroyed.
  subscriber_.reset();
  // The threads hold `this`, and a std::thread destroyed while still joinable ends the process, so
  // they are joined here even when run() gave up after starting some of them.
  stop();
}

void RobotCycleWorker::check_entry(const Json::Value& entry, const Json::Value& devices, const std::string& member,
                                   ConfigProblems& problems) {
  // The three parts run whatever the others found, so one pass can report problems of each;
  // read_config instead gives up at its first problem.
  check_members(entry, member, problems);
  check_joints(entry, devices, member, problems);
  check_imu(entry, devices, member, problems);
}

void RobotCycleWorker::check_members(const Json::Value& entry, const std::string& member, ConfigProblems& problems) {
  try {
    // asString converts numbers and booleans rather than throwing: a protocol of 5 is looked up as
    // the name "5", while a list or an object throws and is reported as a wrong type.
    const std::string protocol = entry.get("protocol", "Json").asString();
    if (wire_form_named(protocol) == nullptr) {
      problems.wrong_value(member + "/protocol", json_quoted(protocol) + " is " + wire_form_choice());
    }
  } catch (const Json::Exception&) {
    problems.wrong_type(member + "/protocol");
  }
  const Json::Value& freq = entry.get("state_freq", Json::Value());
  const WholeNumberReading rate = read_whole_number(freq.isNull() ? Json::Value(0) : freq, kStateFreq);
  if (rate.wrong_kind) {
    problems.wrong_type(member + "/state_freq", rate.why);
  } else if (!rate.value) {
    problems.wrong_value(member + "/state_freq", rate.why);
  }
  check_watchdog(entry, member, problems);
  const Json::Value& joints = entry["joints"];
  const std::string joints_member = member + "/joints";
  if (joints.isNull()) {
    problems.missing(joints_member);
    return;
  }
  if (!joints.isArray()) {
    problems.wrong_type(joints_member, "expected a list of motor names");
    return;
  }
  if (joints.empty() || joints.size() > Talvex::kMaxRobotJoints) {
    problems.wrong_value(joints_member, "a list of 1 to " + std::to_string(Talvex::kMaxRobotJoints) + " motor names");
    return;
  }
  // Only the repeat is reported, at its own index: for ["a", "b", "a"] the problem is at joints/2.
  // A wrong entry does not end the loop, so later ones are still checked.
  std::unordered_set<std::string> seen;
  for (Json::ArrayIndex i = 0; i < joints.size(); ++i) {
    const std::string at = joints_member + "/" + std::to_string(i);
    if (!joints[i].isString()) {
      problems.wrong_type(at, "expected a motor's device name");
    } else if (!seen.insert(joints[i].asString()).second) {
      problems.wrong_value(at, json_quoted(joints[i].asString()) + " is listed twice: name each joint once");
    }
  }
}

void RobotCycleWorker::check_watchdog(const Json::Value& entry, const std::string& member,
                                      ConfigProblems& problems) {
  // Leaving the member out means no watchdog. An explicit null is still a member to jsoncpp and
  // goes through the check.
  if (!entry.isMember("watchdog")) return;
  const std::optional<WatchdogProblem> problem = watchdog_problem(entry);
  if (!problem) return;
  const std::string at = member + "/" + problem->member;
  switch (problem->kind) {
    case WatchdogProblem::Missing: problems.missing(at); break;
    case WatchdogProblem::WrongType: problems.wrong_type(at, problem->why); break;
    case WatchdogProblem::WrongValue: problems.wrong_value(at, problem->why); break;
  }
}

void RobotCycleWorker::check_joints(const Json::Value& entry, const Json::Value& devices, const std::string& member,
                                    ConfigProblems& problems) {
  const Json::Value& joints = entry["joints"];
  // A list of the wrong kind and entries that are no strings are already reported by
  // check_members; they are passed over here so that each mistake has one report.
  if (!joints.isArray() || !devices.isObject()) return;
  for (Json::ArrayIndex i = 0; i < joints.size(); ++i) {
    if (!joints[i].isString()) continue;
    const std::string name = joints[i].asString();
    const std::string at = member + "/joints/" + std::to_string(i);
    if (!devices.isMember(name)) {
      problems.wrong_value(at, json_quoted(name) + " is no configured device: name a \"MotorV2\" device");
    } else if (!devices[name].isObject() || devices[name]["type"] != kMotorType) {
      problems.wrong_value(at, json_quoted(name) + " is not a \"MotorV2\" device: only motors take set-points");
    }
  }
}

void RobotCycleWorker::check_imu(const Json::Value& entry, const Json::Value& devices, const std::string& member,
                                 ConfigProblems& problems) {
  const Json::Value& imu = entry["imu"];
  if (imu.isNull()) return;
  const std::string at = member + "/imu";
  if (!imu.isString()) {
    problems.wrong_type(at, "expected the IMU's device name");
    return;
  }
  const std::string name = imu.asString();
  if (!configured_imu(devices, name)) {
    problems.wrong_value(at,
                         json_quoted(name) + " is no configured \"IMU\" device: name the IMU, or leave \"imu\" out");
  }
}

bool RobotCycleWorker::read_imu() {
  const Json::Value& imu = config_["imu"];
  if (imu.isNull()) return true;
  if (!imu.isString()) {
    log_event(LOG_ERR, nullptr, "Wrong type of member 'imu' in config of worker %s: expected the IMU's device name\n",
              kName);
    return false;
  }
  imu_name_ = imu.asString();
  if (!configured_imu(resources_->config_["devices"], imu_name_)) {
    log_event(LOG_ERR, nullptr, "Worker %s: imu [%s] is no IMU device of the configuration\n", kName,
              printable_text(imu_name_).c_str());
    return false;
  }
  const auto found = resources_->devices_.find(imu_name_);
  // A device that is configured but not created, or that is no IMUInstance, leaves imu_ null. That
  // does not fail the start: finish() then sends states without an IMU part.
  if (found != resources_->devices_.end()) imu_ = std::dynamic_pointer_cast<IMUInstance>(found->second);
  if (!imu_) {
    log_event(LOG_NOTICE, nullptr, "Worker %s: imu [%s] is not created in this run (no use_imu): states carry no IMU\n",
              kName, printable_text(imu_name_).c_str());
  }
  return true;
}

// Runs with mutex_ held, by way of publish_through, which also guards imu_unknown_age_. The time
// stamp is set in every case; the early returns leave out the IMU part only.
void RobotCycleWorker::finish(Talvex::RobotState& state) {
  // Taken before the time stamp, so that the frame cannot have come after it.
  const std::optional<ImuFrameSnapshot> frame = imu_ ? imu_->newest_frame().load() : std::nullopt;
  state.timestamp = static_cast<std::uint64_t>(get_current_timestamp());
  if (!frame) return;
  // A clock stepped back makes the age unknown: no IMU part rather than a wrong age.
  if (frame->arrival < 0 || static_cast<std::uint64_t>(frame->arrival) > state.timestamp) {
    if (worth_a_line(++imu_unknown_age_)) {
      log_event(LOG_WARNING, nullptr,
                "Worker %s: the frame of imu [%s] came after the state's time (the clock stepped back): state "
                "without it (%llu so far)\n",
                kName, printable_text(imu_name_).c_str(), static_cast<unsigned long long>(imu_unknown_age_));
    }
    return;
  }
  state.has_imu = true;
  state.imu = imu_part(imu_name_, *frame);
  // Both are unsigned, and the test above has made sure that arrival is not the larger: 1500 -
  // 1000 is an age of 500, while the reverse would wrap to a huge number.
  state.imu.age_ns = state.timestamp - state.imu.arrival;
}

// Needs resources_ to be set, and is meant for one call per worker, since it appends to joints_
// and joint_of_. False leaves the members filled up to the point of the problem.
bool RobotCycleWorker::read_config() {
  try {
    topic_ = Json::get_string(config_, "topic", "");
    const std::string protocol = config_.get("protocol", "Json").asString();
    const WireForm* form = wire_form_named(protocol);
    if (form == nullptr) {
      log_event(LOG_ERR, nullptr, "Wrong value of member 'protocol' in config of worker %s: %s\n", kName,
                printable_text(protocol).c_str());
      return false;
    }
    poll_protocol_ = form->protocol;
  } catch (const Json::Exception&) {
    log_event(LOG_ERR, nullptr, "Wrong type of member 'topic' or 'protocol' in config of worker %s\n", kName);
    return false;
  }
  const Json::Value& freq = config_.get("state_freq", Json::Value());
  const WholeNumberReading rate = read_whole_number(freq.isNull() ? Json::Value(0) : freq, kStateFreq);
  if (!rate.value) {
    log_event(LOG_ERR, nullptr, "Wrong value of member 'state_freq' in config of worker %s: %s\n", kName,
              rate.why.c_str());
    return false;
  }
  state_freq_ = *rate.value;
  if (config_.isMember("watchdog")) {
    if (const std::optional<WatchdogProblem> problem = watchdog_problem(config_)) {
      if (problem->kind == WatchdogProblem::Missing) {
        log_event(LOG_ERR, nullptr, "No member '%s' in config of worker %s\n", problem->member.c_str(), kName);
      } else {
        log_event(LOG_ERR, nullptr, "Wrong value of member '%s' in config of worker %s: %s\n",
                  problem->member.c_str(), kName, problem->why.c_str());
      }
      return false;
    }
    watchdog_ = read_watchdog(config_);
  }
  const Json::Value& joints = config_["joints"];
  if (!joints.isArray() || joints.empty() || joints.size() > Talvex::kMaxRobotJoints) {
    log_event(LOG_ERR, nullptr, "Worker %s needs 'joints', a list of 1 to %zu motor names\n", kName,
              Talvex::kMaxRobotJoints);
    return false;
  }
  for (const Json::Value& joint : joints) {
    if (!joint.isString()) {
      log_event(LOG_ERR, nullptr, "Worker %s: every member of 'joints' is a motor's device name\n", kName);
      return false;
    }
    const std::string name = joint.asString();
    // Looks among the devices this run created, where check_joints looks in the configuration.
    const auto found = resources_->devices_.find(name);
    if (found == resources_->devices_.end() || std::strcmp(found->second->type(), kMotorType) != 0) {
      log_event(LOG_ERR, nullptr, "Worker %s: joint [%s] is no MotorV2 device of the configuration\n", kName,
                printable_text(name).c_str());
      return false;
    }
    if (joint_of_.count(name) != 0) {
      log_event(LOG_ERR, nullptr, "Worker %s: joint [%s] is listed twice\n", kName, printable_text(name).c_str());
      return false;
    }
    // The size before the append is the new joint's index. The same index is used for
    // Cycle::awaited, for Cycle::joints and so for the order of joints in every published state,
    // which is the order of the configuration.
    joint_of_[name] = joints_.size();
    Joint& added = joints_.emplace_back();
    added.name = name;
    added.device = found->second;
    // Until a first good reply, not_answered() copies this entry, so the name has to be there from
    // the start.
    added.newest_good.name = name;
  }
  return read_imu();
}

bool RobotCycleWorker::run(std::shared_ptr<GlobalResources> resources) {
  resources_ = std::move(resources);
  if (!read_config()) return false;
  counts_ = std::make_shared<CycleCounts>(kName, topic_);
  publisher_ = response_publisher<Talvex::RobotStatePubSubType>(resources_->dds_context_, topic_);
  if (publisher_ == nullptr) return false;
  exchanges_ = std::make_unique<ExchangeLoop>();
  if (!exchanges_->ready()) return false;
  // Set-points go as Json; polls in the worker's protocol, through the same client
  // when that is Json too.
  const auto add_station = [this](size_t joint, UDPProtocol protocol) {
    // The loop and stations_ grow in step, so one index names the same station in both;
    // take_request, take_reply and request_waiting rely on that.
    if (!exchanges_->add(*joints_[joint].device, protocol)) {
      log_event(LOG_ERR, nullptr, "Worker %s: joint [%s] is no UDP device\n", kName,
                printable_text(joints_[joint].name).c_str());
      return false;
    }
    Station& station = stations_.emplace_back();
    station.joint = joint;
    station.client = exchanges_->client(stations_.size() - 1);
    return true;
  };
  for (size_t joint = 0; joint < joints_.size(); ++joint) {
    if (!add_station(joint, UDPProtocol::Json)) return false;
    // With Json polls both indexes are the same station, so a set-point can take the place of a
    // waiting poll, and a poll round has to skip a joint whose set-point still waits.
    joints_[joint].command_station = joints_[joint].poll_station = stations_.size() - 1;
  }
  // The poll stations follow all the command stations. With three joints, commands use stations 0
  // to 2 and polls 3 to 5, so joint 1 is commanded through 1 and polled through 4.
  if (poll_protocol_ == UDPProtocol::FastBinary) {
    for (size_t joint = 0; joint < joints_.size(); ++joint) {
      if (!add_station(joint, UDPProtocol::FastBinary)) return false;
      joints_[joint].poll_station = stations_.size() - 1;
    }
  }
  resources_->progress_.watch(std::string("exchange loop of ") + kName, exchanges_->heartbeat());
  resources_->cycle_counts_.push_back(counts_);
  loop_thread_ = std::make_shared<std::thread>([this] {
    pthread_setname_np(pthread_self(), "RobotCycle");
    exchanges_->run(std::nullopt, loop_stop_, *this);
  });
  if (state_freq_ > 0) {
    clock_thread_ = std::make_shared<std::thread>([this] {
      // Fifteen characters, the longest thread name Linux accepts; a longer one would not be set.
      pthread_setname_np(pthread_self(), "RobotCycleClock");
      poll_clock();
    });
  }
  if (watchdog_) {
    watchdog_thread_ = std::make_shared<std::thread>([this] {
      pthread_setname_np(pthread_self(), "RobotWatchdog");
      watch_commands();
    });
  }
  // Last, so that no command arrives before everything that serves it exists.
  std::function<void(const Talvex::RobotCommand&)> callback = [this](const Talvex::RobotCommand& command) {
    command_callback(command);
  };
  subscriber_ = orvek::dds::create_dds_subscriber<Talvex::RobotCommandPubSubType>(resources_->dds_context_,
                                                                                  topic_ + "/request", callback,
                                                                                  false, 5000, 4);
  // The loop and, if configured, the clock and the watchdog are already running at this point;
  // stop() ends them, at the latest from the destructor.
  if (!subscriber_) {
    log_event(LOG_ERR, nullptr, "Failed to create subscriber.\n");
    return false;
  }
  log_event(LOG_INFO, nullptr, "Worker %s serves %zu joints on %s, states at %lld Hz without commands\n", kName,
            joints_.size(), printable_text(topic_).c_str(), state_freq_);
  return true;
}

void RobotCycleWorker::stop() {
  {
    // Set under the lock, so that a thread that has just found stopping_ false is already waiting
    // when the notification comes and cannot miss it. A second call returns here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  clock_cv_.notify_all();
  // The clock and the watchdog fill slots and call into exchanges_, so both are joined before the
  // loop is told to stop; after that only the loop still works on the stations.
  if (clock_thread_) clock_thread_->join();
  clock_thread_.reset();
  if (watchdog_thread_) watchdog_thread_->join();
  watchdog_thread_.reset();
  loop_stop_ = true;
  if (exchanges_) exchanges_->wake();
  // False when run() failed before it started the loop. counts_ may then be null, so the summary
  // line depends on this.
  const bool served = loop_thread_ != nullptr;
  if (loop_thread_) loop_thread_->join();
  loop_thread_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // What still waits was never sent. Each is entered as not sent, and request_taken balances the
    // request_waiting its client was told when the slot was filled.
    for (Station& station : stations_) {
      if (!station.waiting) continue;
      station.waiting = false;
      if (station.client) station.client->request_taken();
      joints_[station.joint].device->health().request_not_sent(DeviceHealth::NotSent::Stopping);
    }
  }
  if (served) {
    log_event(LOG_INFO, nullptr,
              "Worker %s: %llu cycles complete, %llu incomplete, %llu set-points replaced, %llu late replies, %llu "
              "commands refused\n",
              kName, static_cast<unsigned long long>(counts_->complete.load()),
              static_cast<unsigned long long>(counts_->incomplete.load()),
              static_cast<unsigned long long>(counts_->replaced.load()),
              static_cast<unsigned long long>(counts_->late.load()),
              static_cast<unsigned long long>(counts_->refused.load()));
  }
}

// Fills `joints` in the command's own order, so that joints[i] belongs to command.joints[i];
// command_callback pairs them by that index. One bad joint refuses the whole command, and the
// partly filled list is then dropped. Takes no lock: it reads only what run() settled before the
// subscriber existed.
const char* RobotCycleWorker::refusal(const Talvex::RobotCommand& command, std::vector<size_t>& joints) const {
  if (command.cycle == 0) return "cycle 0 is no command cycle (0 marks a poll): count cycles from 1";
  if (command.joints.empty()) return "it names no joint";
  std::vector<bool> named(joints_.size(), false);
  for (const RobotJointCommand& joint : command.joints) {
    const auto found = joint_of_.find(joint.target);
    if (found == joint_of_.end()) return "it names a joint that is not one of this worker's";
    if (named[found->second]) return "it names a joint twice";
    if (set_point_row(joint.mode) == nullptr) return "a joint's mode is neither \"position\" nor \"current\"";
    if (!finite_values(joint)) return "a joint's set-point is not a finite number";
    named[found->second] = true;
    joints.push_back(found->second);
  }
  return nullptr;
}

// Called both with and without mutex_ held, so it must not lock it.
void RobotCycleWorker::refuse(const char* why, std::uint64_t cycle) {
  const std::uint64_t count = ++counts_->refused;
  if (worth_a_line(count)) {
    log_event(LOG_WARNING, nullptr, "Refused command of cycle %llu on %s: %s (%llu refused so far)\n",
              static_cast<unsigned long long>(cycle), printable_text(topic_).c_str(), why,
              static_cast<unsigned long long>(count));
  }
}

void RobotCycleWorker::command_callback(const Talvex::RobotCommand& command) {
  std::vector<size_t> joints;
  if (const char* why = refusal(command, joints)) {
    refuse(why, command.cycle);
    return;
  }
  std::vector<size_t> to_tell;
  std::uint64_t hold_ended = 0;  // the trip whose hold this command ends
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      for (size_t joint : joints) {
        joints_[joint].device->health().request_not_sent(DeviceHealth::NotSent::Stopping);
      }
      return;
    }
    // joint_ended finds a cycle by its kind and number, so two open commands may not share a
    // number. Polling rounds are numbered apart: command 5 and round 5 can be open together.
    if (std::any_of(open_.begin(), open_.end(),
                    [&](const Cycle& c) { return c.commanded && c.number == command.cycle; })) {
      refuse("its cycle number is that of a command still being served", command.cycle);
      return;
    }
    // Set only after every refusal, so refused commands do not put off the watchdog.
    last_command_ = std::chrono::steady_clock::now();
    commanded_once_ = true;
    if (tripped_) {
      tripped_ = false;
      counts_->watchdog_tripped = false;
      // Kept for the log line written after the lock is released. Trips count from 1, so 0 means
      // that no hold has ended.
      hold_ended = counts_->watchdog_trips;
    }
    // Only a joint whose newest set-point is a position has one to hold.
    for (const RobotJointCommand& set_point : command.joints) {
      std::optional<float>& held = joints_[joint_of_.at(set_point.target)].last_position;
      held.reset();
      if (set_point_row(set_point.mode)->kind == SetPointKind::Position) held = set_point.position;
    }
    // Opened before the slots are filled, at the end of open_. A joint_ended below can then
    // publish older cycles without touching this one.
    open_cycle(true, command.cycle, joints, "not commanded this cycle");
    for (size_t i = 0; i < joints.size(); ++i) {
      const size_t joint = joints[i];
      joints_[joint].device->health().request_received();
      Station& station = stations_[joints_[joint].command_station];
      if (station.waiting) {
        // A newer set-point replaces one not yet sent: the older cycle loses this joint.
        joints_[joint].device->health().request_replaced();
        if (!station.slot.poll && !station.slot.safe) ++counts_->replaced;
        // Copied because the slot is overwritten before the older cycle is told. If joint 2 still
        // waits with cycle 7 when cycle 8 comes, the slot now carries 8 and joint 2 ends
        // unanswered in 7; if it was the last one awaited there, the state of cycle 7 goes out
        // from here as incomplete. A safe command belongs to no cycle, so replacing one ends
        // nothing.
        const Pending replaced = station.slot;
        station.slot = Pending{false, false, command.cycle, command.joints[i]};
        if (!replaced.safe) {
          joint_ended(!replaced.poll, replaced.cycle, joint, std::nullopt,
                      "replaced by a newer command before it was sent");
        }
      } else {
        station.slot = Pending{false, false, command.cycle, command.joints[i]};
        station.waiting = true;
        if (station.client) station.client->request_waiting();
      }
      to_tell.push_back(joints_[joint].command_station);
    }
  }
  // The watchdog waits on the same condition variable; waking it makes it work out its deadline
  // afresh. The clock's wait has a predicate and sleeps on.
  if (watchdog_) clock_cv_.notify_all();
  // Told after the slots are filled and the lock is free, since take_request needs mutex_ to fetch
  // them.
  for (size_t index : to_tell) exchanges_->request_waiting(index);
  if (hold_ended != 0 && worth_a_line(hold_ended)) {
    log_event(LOG_NOTICE, nullptr,
              "Worker %s on %s: commands again from cycle %llu, the watchdog's hold of trip %llu ended\n", kName,
              printable_text(topic_).c_str(), static_cast<unsigned long long>(command.cycle),
              static_cast<unsigned long long>(hold_ended));
  }
}

// Needs mutex_. Every joint gets an entry at once, with `absent` as its status, so a state lists
// all joints even when few are asked. With four joints and a command for 1 and 3, awaited is
// {false, true, false, true}, and asked and outstanding are 2.
RobotCycleWorker::Cycle& RobotCycleWorker::open_cycle(bool commanded, std::uint64_t number,
                                                      const std::vector<size_t>& joints, const char* absent) {
  Cycle& cycle = open_.emplace_back();
  cycle.commanded = commanded;
  cycle.number = number;
  cycle.awaited.assign(joints_.size(), false);
  cycle.joints.reserve(joints_.size());
  for (size_t joint = 0; joint < joints_.size(); ++joint) cycle.joints.push_back(not_answered(joint, absent));
  for (size_t joint : joints) cycle.awaited[joint] = true;
  cycle.asked = joints.size();
  cycle.outstanding = joints.size();
  return cycle;
}

// Repeats the values, time stamp and command cycle of the joint's last good reply; only the status
// says why they are not fresh. newest_good changes under mutex_, so the caller holds it.
RobotJointState RobotCycleWorker::not_answered(size_t joint, const std::string& why) const {
  RobotJointState state = joints_[joint].newest_good;
  state.status = why;
  return state;
}

// Ends one joint's part in a cycle, with an answer or with the reason there is none. Needs mutex_.
// The awaited flag lets a joint end only once per cycle, which keeps outstanding from being
// counted down twice.
void RobotCycleWorker::joint_ended(bool commanded, std::uint64_t number, size_t joint,
                                   const std::optional<RobotJointState>& answer, const std::string& why) {
  const auto found = std::find_if(open_.begin(), open_.end(),
                                  [&](const Cycle& c) { return c.commanded == commanded && c.number == number; });
  if (found == open_.end() || !found->awaited[joint]) {
    // Its cycle's state went out without it: it is the joint's newest answer, no more.
    if (answer) ++counts_->late;
    return;
  }
  found->awaited[joint] = false;
  --found->outstanding;
  if (answer) {
    found->joints[joint] = *answer;
    ++found->answered;
  } else {
    found->joints[joint] = not_answered(joint, why);
  }
  // This erases the cycle from open_, so `found` must not be used afterwards.
  if (found->outstanding == 0) publish_through(found);
}

// Publishes from the oldest open cycle up to and including `last`, so states leave in the order
// their cycles were opened. If 6 is finished while 5 still waits for a joint, 5 goes out first as
// incomplete, then 6; the missing reply to 5 later counts as late. Needs mutex_.
void RobotCycleWorker::publish_through(std::deque<Cycle>::iterator last) {
  const auto end = std::next(last);
  for (auto it = open_.begin(); it != end; ++it) {
    for (size_t joint = 0; joint < joints_.size(); ++joint) {
      if (it->awaited[joint]) it->joints[joint] = not_answered(joint, "no answer before a newer cycle's state");
    }
    Talvex::RobotState state;
    state.cycle = it->number;
    state.commanded = it->commanded;
    // outstanding also reaches 0 when joints end without an answer, so the answers are compared
    // with what was asked. A round that could ask no joint counts as complete, 0 of 0.
    state.complete = it->outstanding == 0 && it->answered == it->asked;
    state.joints.assign(it->joints.begin(), it->joints.end());
    finish(state);
    ++(state.complete ? counts_->complete : counts_->incomplete);
    // A polled joint that answered its round is a poll published, for the health rules.
    for (size_t joint = 0; joint < joints_.size() && !it->commanded; ++joint) {
      if (state.joints[joint].status == "OK") joints_[joint].device->health().poll_published();
    }
    // Sent with mutex_ held: several threads can end a cycle, and the lock keeps their states in
    // order.
    publisher_->publish_message(state);
  }
  open_.erase(open_.begin(), end);
}

std::optional<std::string> RobotCycleWorker::take_request(size_t index) {
  Station& station = stations_[index];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing waits when the loop was told twice about one slot, as happens when a newer command
    // replaces an unsent one.
    if (!station.waiting) return std::nullopt;
    station.waiting = false;
    // The copy frees the slot, so a newer set-point can be stored while this exchange is under
    // way, and take_reply still knows which cycle the reply belongs to. The other threads leave
    // in_flight alone, so encoding it needs no lock.
    station.in_flight = station.slot;
    if (station.client) station.client->request_taken();
  }
  return encode(station.in_flight);
}

std::string RobotCycleWorker::encode(const Pending& pending) const {
  if (pending.poll) {
    if (poll_protocol_ == UDPProtocol::FastBinary) return std::string(1, '\x1a');
    static const FixedRequestWriter<worker_mapping::PVCState, Talvex::PVCStateRequest> writer;
    Talvex::PVCStateRequest request;
    request.position = request.velocity = request.current = true;
    return writer.write(request);
  }
  // A safe command without a reply of its own goes on below as an ordinary set-point, with the
  // mode trip() gave it.
  if (pending.safe && has_own_reply(watchdog_->command)) return safe_command_request(*watchdog_);
  const RobotJointCommand& set_point = pending.set_point;
  if (set_point_row(set_point.mode)->kind == SetPointKind::Current) {
    static const FixedRequestWriter<worker_mapping::CurrentControl, Talvex::CurrentControlRequest> writer;
    Talvex::CurrentControlRequest request;
    request.reply_enable = true;
    request.current = set_point.current;
    return writer.write(request);
  }
  static const FixedRequestWriter<worker_mapping::PositionControl, Talvex::PositionControlRequest> writer;
  Talvex::PositionControlRequest request;
  request.reply_enable = true;
  request.position = set_point.position;
  request.velocity_ff = set_point.velocity_ff;
  request.current_ff = set_point.current_ff;
  return writer.write(request);
}

// Gives a state only for a reply that was read and whose status is "OK"; in every other case `why`
// is set and becomes the joint's status in the cycle. Empty bytes stand for no answer.
std::optional<RobotJointState> RobotCycleWorker::read_reply(const Joint& joint, const Pending& pending,
                                                            const DeviceReply& reply, std::string& why) const {
  RobotJointState state;
  state.name = joint.name;
  state.timestamp = static_cast<std::uint64_t>(reply.arrival_ns);
  // 0 marks a poll, which is why refusal() turns away commands of cycle 0.
  state.command_cycle = pending.poll ? 0 : pending.cycle;
  if (reply.bytes.empty()) {
    why = "no answer";
    return std::nullopt;
  }
  const char* refused = nullptr;
  if (pending.poll && poll_protocol_ == UDPProtocol::FastBinary) {
    // Three floats of four bytes start at 1, 5 and 9, so the last ends with byte 13. The size is
    // tested first because big_endian_float does not check its range.
    if (reply.bytes.size() != 13) {
      refused = "a read-out that is not 13 bytes";
    } else {
      state.position = big_endian_float(reply.bytes, 1);
      state.velocity = big_endian_float(reply.bytes, 5);
      state.current = big_endian_float(reply.bytes, 9);
      state.status = "OK";
      // The bytes are copied bit for bit, so an infinity or a NaN sent by the device arrives as
      // one.
      if (!std::isfinite(state.position) || !std::isfinite(state.velocity) || !std::isfinite(state.current)) {
        refused = "a value the bridge cannot vouch for";
      }
    }
  } else if (pending.safe && has_own_reply(watchdog_->command)) {
    // Its reply carries no position, velocity or current: they stay 0 and stand in no state.
    refused = read_safe_command_reply(watchdog_->command, joint.name, reply.bytes, state.status);
  } else if (pending.poll) {
    refused = read_joint_json<Talvex::PVCStateRequest, Talvex::PVCStateResponse>(
        joint.name, reply.bytes, worker_mapping::PVCState::reply_fields, state);
  } else {
    // Replies to current set-points are read here as well, with the same fields as those to
    // position set-points.
    refused = read_joint_json<Talvex::PositionControlRequest, Talvex::PositionControlResponse>(
        joint.name, reply.bytes, worker_mapping::PositionControl::reply_fields, state);
  }
  if (refused != nullptr) {
    why = std::string("bad reply: ") + refused;
    return std::nullopt;
  }
  if (state.status != "OK") {
    why = "device says: " + printable_text(state.status);
    return std::nullopt;
  }
  return state;
}

void RobotCycleWorker::take_reply(size_t index, ExchangeLoop::Purpose, const DeviceReply& reply) {
  // Reading the reply and logging it happen before mutex_ is taken, so neither holds up commands.
  // station.joint is fixed once run() has built the stations.
  const Station& station = stations_[index];
  Joint& joint = joints_[station.joint];
  DeviceInstance& device = *joint.device;
  std::string why;
  const std::optional<RobotJointState> answer = read_reply(joint, station.in_flight, reply, why);
  if (answer) {
    device.failures().answered();
    device.health().answered();
  } else if (!reply.bytes.empty()) {
    device.health().bad_reply();
    if (device.failures().failed(FailureKind::ParseFailed)) {
      log_event(LOG_ERR, device.name().c_str(), "Parse response failed: %s (%s)\n",
                printable_text(reply.bytes).c_str(), why.c_str());
    }
  }
  // A safe command's reply answers no cycle, and its values stand in no state.
  if (station.in_flight.safe) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored before the cycle is looked up, so a late answer still serves later states, and an older
  // cycle published by the call below already repeats the new values.
  if (answer) joint.newest_good = *answer;
  joint_ended(!station.in_flight.poll, station.in_flight.cycle, station.joint, answer, why);
}

void RobotCycleWorker::poll_clock() {
  using Clock = std::chrono::steady_clock;
  // At 200 states per second the period is 5000 us. The thread is started only for a rate above 0,
  // so the division is defined.
  const auto period = std::chrono::microseconds(1000000 / state_freq_);
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point next = Clock::now() + period;
  while (!stopping_) {
    clock_cv_.wait_until(lock, next, [this] { return stopping_; });
    if (stopping_) break;
    const Clock::time_point now = Clock::now();
    // Keeps to a fixed schedule, but does not make up for several missed rounds. With a period of
    // 5 ms and a round due at 100, waking at 101 sets the next to 105; waking at 112 sets it to
    // 112, one round at once, and then 117.
    next = std::max(next + period, now);
    // Polls only when no command flows, and one round at a time.
    if (commanded_once_ && now - last_command_ < period) continue;
    if (std::any_of(open_.begin(), open_.end(), [](const Cycle& c) { return !c.commanded; })) continue;
    ++round_;
    std::vector<size_t> idle;
    for (size_t joint = 0; joint < joints_.size(); ++joint) {
      if (!stations_[joints_[joint].poll_station].waiting) idle.push_back(joint);
    }
    Cycle& cycle = open_cycle(false, round_, idle, "busy with a set-point");
    std::vector<size_t> to_tell;
    for (size_t joint : idle) {
      Station& station = stations_[joints_[joint].poll_station];
      joints_[joint].device->health().poll_asked();
      station.slot = Pending{true, false, round_, {}};
      station.waiting = true;
      if (station.client) station.client->request_waiting();
      to_tell.push_back(joints_[joint].poll_station);
    }
    // With every joint busy no reply would ever end this round, and the test for an open round
    // above would hold back all later ones.
    if (cycle.outstanding == 0) publish_through(std::prev(open_.end()));
    lock.unlock();
    for (size_t index : to_tell) exchanges_->request_waiting(index);
    lock.lock();
  }
}

void RobotCycleWorker::watch_commands() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Until a command has come there is nothing to watch; after a trip, until the next.
    const bool watching = commanded_once_ && !tripped_;
    const auto due = last_command_ + watchdog_->timeout;
    if (!watching) {
      // Without a time limit: a command or stop() wakes it. These waits need no predicate, since
      // each wake, even a spurious one, starts over and reads the shared state again.
      clock_cv_.wait(lock);
      continue;
    }
    // With a timeout of 100 ms and a command at 0, the wait runs to 100; a command at 60 wakes it
    // and moves the deadline to 160.
    if (std::chrono::steady_clock::now() < due) {
      clock_cv_.wait_until(lock, due);
      continue;
    }
    const Trip tripped = trip();
    lock.unlock();
    for (size_t index : tripped.to_tell) exchanges_->request_waiting(index);
    // Outside the lock, so that a slow log never holds up the commands and replies; the
    // lines name their trip, which orders them however the threads come to write them.
    // Trips 1, 2, 4, 8, ... have their lines, so that a controller that keeps stalling
    // cannot flood the log; every trip is counted on the status.
    if (worth_a_line(tripped.number)) {
      log_event(LOG_WARNING, nullptr,
                "Worker %s on %s: no command for %lld ms, sent the safe command %s to %zu of %zu joints (%zu without "
                "a position to hold; trip %llu)\n",
                kName, printable_text(topic_).c_str(), static_cast<long long>(watchdog_->timeout.count()),
                watchdog_->text.c_str(), tripped.to_tell.size(), joints_.size(), tripped.without_position,
                static_cast<unsigned long long>(tripped.number));
    }
    lock.lock();
  }
}

// Needs mutex_. Setting tripped_ stops the watching until command_callback clears it, so one
// silence gives one trip. Fills the slots only and returns what to tell the loop and what to log,
// both of which watch_commands does after unlocking.
RobotCycleWorker::Trip RobotCycleWorker::trip() {
  tripped_ = true;
  counts_->watchdog_tripped = true;
  Trip tripped;
  tripped.number = ++counts_->watchdog_trips;
  std::vector<size_t>& to_tell = tripped.to_tell;
  for (size_t joint = 0; joint < joints_.size(); ++joint) {
    Pending safe{false, true, 0, {}};
    safe.set_point.target = joints_[joint].name;
    if (watchdog_->command == SafeCommand::HoldPosition) {
      if (!joints_[joint].last_position) {
        // Its newest set-point is no position: there is none the bridge could vouch for.
        ++tripped.without_position;
        continue;
      }
      safe.set_point.mode = "position";
      safe.set_point.position = *joints_[joint].last_position;
    } else if (watchdog_->command == SafeCommand::ZeroCurrent) {
      safe.set_point.mode = "current";
    }
    Station& station = stations_[joints_[joint].command_station];
    // An unsent request gives way to the safe command rather than going out ahead of it, and its
    // cycle ends for this joint without an answer. When the slot was empty, the client is told of
    // a new waiting request instead.
    if (station.waiting) {
      joints_[joint].device->health().request_replaced();
      const Pending replaced = station.slot;
      station.slot = safe;
      if (!replaced.safe) {
        joint_ended(!replaced.poll, replaced.cycle, joint, std::nullopt, "replaced by the watchdog's safe command");
      }
    } else {
      station.slot = safe;
      station.waiting = true;
      if (station.client) station.client->request_waiting();
    }
    to_tell.push_back(joints_[joint].command_station);
  }
  return tripped;
}
