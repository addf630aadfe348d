#pragma once
// The whole robot, one sample a cycle each way: a controller's command carries a
// set-point for every joint it moves, and the worker answers each command with one
// state made from those set-points' replies (a set-point's reply carries the joint's
// position, velocity and current), with no poll beside. When no command has come for a
// state period, the worker polls its joints (Json or FastBinary, per its "protocol")
// and publishes a state a period.
//
// What is promised about a state:
// - It answers one command cycle (or one polling round) and says which. A joint's entry
//   is "OK" only when that very cycle's exchange answered it; otherwise its status
//   says why not, and its values, time and command cycle are those of its newest good
//   answer (time 0 when it never answered), so no value looks fresher than it is.
// - A reply answers the exchange it came in (devices/udp_pending_exchange.h), and an
//   exchange belongs to the cycle whose set-point it sent: a reply that comes after its
//   cycle's state was published updates the joint's newest good answer only.
// - A cycle's state is published once every joint of it has answered, failed, or had
//   its set-point replaced by a newer command before it was sent (counted); every
//   exchange ends within the client's time-out. States go out in cycle order: when a
//   cycle completes, any older one still open is published first, incomplete.
//
// The IMU (optional, "imu": its device name): each state carries the IMU's newest good
// frame as the device keeps it (devices/imu_newest_frame.h), with the frame's own
// arrival and its age at the state's completion; this worker never reads the line, so
// the frame is only as fresh as the IMU's polls. No frame yet, no IMU named, or one not
// created in this run: `has_imu` false and the IMU part all zero.
//
// One exchange per joint per cycle: a command's set-points go out to all its joints at
// once, through one exchange loop (engine/exchange_loop.h). Commands are read on the
// worker's topic followed by "/request", states written on it followed by "/response",
// as for every worker.
//
// The watchdog (off unless the entry has "watchdog"): once commands have come, when
// none comes for its time-out the worker sends every joint the safe command once, on
// the joint's command station, and serves the next command as usual. A safe command's
// reply is no cycle's answer: it is counted for the joint's health and published in
// no state.

#include "base/config_problems.h"
#include "dds/TalvexPubSubTypes.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"
#include "devices/device_instance.h"
#include "devices/imu_device.h"
#include "engine/cycle_counts.h"
#include "engine/exchange_loop.h"
#include "engine/safe_command.h"
#include "engine/worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class RobotCycleWorker final : public Worker, private ExchangeLoop::Handler {
 public:
  static constexpr const char* kName = "RobotCycleWorker";

  explicit RobotCycleWorker(const Json::Value& config) : config_(config) {}
  ~RobotCycleWorker() override;

  const char* name() const override { return kName; }
  void stop() override;
  bool run(std::shared_ptr<GlobalResources> resources) override;

  // What the entry shows: "joints" a non-empty list of distinct names, at most 256, each
  // a configured "MotorV2" device of `devices`; "state_freq" a whole number of states per
  // second (0: no polling); "protocol"; the watchdog; "imu" a configured "IMU" device.
  static void check_entry(const Json::Value& entry, const Json::Value& devices, const std::string& member,
                          ConfigProblems& problems);

  // Taken from the bus on the middleware's thread.
  void command_callback(const Talvex::RobotCommand& command);

 private:
  // What the entry alone shows, the devices aside.
  static void check_members(const Json::Value& entry, const std::string& member, ConfigProblems& problems);
  // The watchdog's entry ("watchdog": {"timeout_ms", "safe_command"}, and the value of a
  // safe command that is a request kind of its own, under its name), when present.
  static void check_watchdog(const Json::Value& entry, const std::string& member, ConfigProblems& problems);
  // What the devices show: every joint is a configured "MotorV2" device.
  static void check_joints(const Json::Value& entry, const Json::Value& devices, const std::string& member,
                           ConfigProblems& problems);
  // What the devices show of "imu": it names a configured "IMU" device.
  static void check_imu(const Json::Value& entry, const Json::Value& devices, const std::string& member,
                        ConfigProblems& problems);

  // What one station's exchange is for.
  struct Pending {
    bool poll = false;
    bool safe = false;  // the watchdog's: `set_point` filled by it, or none for its own request kind
    std::uint64_t cycle = 0;  // the command cycle, or the polling round
    Talvex::RobotJointCommand set_point;
  };
  struct Joint {
    std::string name;
    std::shared_ptr<DeviceInstance> device;
    size_t command_station = 0;
    size_t poll_station = 0;
    Talvex::RobotJointState newest_good;  // under mutex_
    std::optional<float> last_position;   // under mutex_: its newest set-point's, when a position
  };
  // A station: one joint through one of its clients, with its one-exchange slot.
  struct Station {
    size_t joint = 0;
    orvek::udp::ClientImpl* client = nullptr;
    bool waiting = false;  // under mutex_
    Pending slot;          // under mutex_
    Pending in_flight;     // the loop thread's own
  };
  // A cycle whose state is not published yet.
  struct Cycle {
    bool commanded = false;
    std::uint64_t number = 0;
    size_t asked = 0;
    size_t outstanding = 0;
    size_t answered = 0;
    std::vector<bool> awaited;  // per joint: its exchange of this cycle has not ended
    std::vector<Talvex::RobotJointState> joints;
  };

  std::optional<std::string> take_request(size_t index) override;
  void take_reply(size_t index, ExchangeLoop::Purpose purpose, const DeviceReply& reply) override;
  void hand_over(size_t) override {}

  bool read_config();
  bool read_imu();
  // Under mutex_: the IMU's newest frame into the state, stamped at its completion.
  void finish(Talvex::RobotState& state);
  // Why the command cannot be served, or nullptr; fills the joints' indexes.
  const char* refusal(const Talvex::RobotCommand& command, std::vector<size_t>& joints) const;
  void refuse(const char* why, std::uint64_t cycle);
  std::string encode(const Pending& pending) const;
  // The joint's entry from its reply, or empty with `why` set when it is no good answer.
  std::optional<Talvex::RobotJointState> read_reply(const Joint& joint, const Pending& pending,
                                                    const DeviceReply& reply, std::string& why) const;
  void poll_clock();
  void watch_commands();
  // A trip of the watchdog: its number, the stations to tell, the joints left out.
  struct Trip {
    std::uint64_t number = 0;
    std::vector<size_t> to_tell;
    size_t without_position = 0;  // of hold_position, joints whose newest set-point is no position
  };
  // Under mutex_: the safe command to every joint.
  Trip trip();
  // Under mutex_: a new open cycle with the joints awaited; the others keep their
  // newest good answer, marked `absent`.
  Cycle& open_cycle(bool commanded, std::uint64_t number, const std::vector<size_t>& joints, const char* absent);
  // Under mutex_: the joint's exchange of that cycle ended, with `answer` or `why` not.
  void joint_ended(bool commanded, std::uint64_t number, size_t joint,
                   const std::optional<Talvex::RobotJointState>& answer, const std::string& why);
  void publish_through(std::deque<Cycle>::iterator last);
  Talvex::RobotJointState not_answered(size_t joint, const std::string& why) const;

  Json::Value config_;
  std::shared_ptr<GlobalResources> resources_;
  std::string topic_;
  UDPProtocol poll_protocol_ = UDPProtocol::Json;
  long long state_freq_ = 0;
  std::vector<std::string> joint_names_;
  std::string imu_name_;
  std::shared_ptr<IMUInstance> imu_;  // none when the worker names no IMU or this run has none
  std::uint64_t imu_unknown_age_ = 0;  // under mutex_: states left without the frame for a clock step

  std::vector<Joint> joints_;
  std::unordered_map<std::string, size_t> joint_of_;
  std::deque<Station> stations_;
  std::unique_ptr<ExchangeLoop> exchanges_;
  std::shared_ptr<orvek::dds::PublisherInstance<Talvex::RobotStatePubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<Talvex::RobotCommandPubSubType>> subscriber_;

  std::mutex mutex_;
  std::condition_variable clock_cv_;
  bool stopping_ = false;  // under mutex_
  std::deque<Cycle> open_;  // under mutex_, oldest first
  std::uint64_t round_ = 0;
  std::chrono::steady_clock::time_point last_command_{};
  bool commanded_once_ = false;
  std::optional<WatchdogSettings> watchdog_;
  bool tripped_ = false;  // under mutex_

  std::atomic<bool> loop_stop_{false};
  std::shared_ptr<std::thread> loop_thread_;
  std::shared_ptr<std::thread> clock_thread_;
  std::shared_ptr<std::thread> watchdog_thread_;

  // In the status on the bus, and in the log at the stop.
  std::shared_ptr<CycleCounts> counts_;
};
