// The whole robot at robot rate: this process, as a controller with one participant,
// publishes one RobotCommand for N joints a cycle, on absolute deadlines, through the
// bridge's RobotCycleWorker to N devsim motors, and reads RobotState with a keep-last-1
// reader. Each command's position is its cycle's number.
//
// First, in the same run, the same devsim motors and the same processors, the floor:
// the set-point datagram the bridge sends, sent bare to every joint a cycle, the N
// exchanges in flight at once on one epoll and their replies waited for until each has
// come or the cycle is over, at the same rate; the CPU time of this thread per exchange.
//
// Over the controller's window after a warm-up: the cycles whose state came complete,
// incomplete, or never reached the reader; from a command's publication to its state's
// arrival (p50, p99, max); the bridge's CPU time per joint and cycle and its ratio to the
// floor's per exchange; this process's CPU time per cycle; the machine's load before and
// after. Over the whole run: the worker's own counts from the bridge status's last sample.
//
//   bench_robot_cycle [--joints N] [--freq HZ] [--warmup S] [--window S] [--case NAME]
//                     [--out DIR] [--net A.B.C]
//
// Defaults: 32 joints, 1000 Hz, devsim on 127.9.10.x, 3 s of warm-up, a 5 s window, for
// the floor and the controller each. The case is robot_<N>.

#include "args.h"
#include "bus.h"
#include "cpu_usage.h"
#include "cycle_clock.h"
#include "figures.h"
#include "latencies.h"
#include "rig.h"
#include "status_watch.h"
#include "window.h"

#include "dds/TalvexPubSubTypes.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"
#include "engine/workers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace bench;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short kJsonPort = 2333;
// The last states may come this long after the last command.
constexpr auto kDrainLimit = 2s;
constexpr auto kStatusTimeout = 5s;

// A state as the controller's reader received it.
struct Arrival {
  std::uint64_t cycle;
  bool commanded;
  bool complete;
  std::int64_t wall_ns;
};

// The controller's side of the worker's topic pair: a writer of commands and a
// keep-last-1 reader of states, which notes every state it is handed.
class Controller : public BusEndpoint {
 public:
  Controller(std::shared_ptr<orvek::dds::Context> context, const std::string& topic, size_t expected)
      : publisher_(std::make_shared<orvek::dds::PublisherInstance<Talvex::RobotCommandPubSubType>>()) {
    arrivals_.reserve(expected);
    publisher_->initialize(context, topic + "/request", false, 0);
    subscriber_ = orvek::dds::create_dds_subscriber<Talvex::RobotStatePubSubType>(
        context, topic + "/response",
        [this](const Talvex::RobotState& state) {
          const std::int64_t now = clock_ns(CLOCK_REALTIME);
          std::lock_guard<std::mutex> lock(mutex_);
          if (arrivals_.size() < arrivals_.capacity()) {
            arrivals_.push_back({state.cycle, state.commanded, state.complete, now});
          }
        },
        false, 0);
  }
  ~Controller() override { subscriber_.reset(); }

  bool wait_matched(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (publisher_->matched() && subscriber_ && subscriber_->matched()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool publish(const Talvex::RobotCommand& command) { return publisher_->publish_message(command); }

  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

  // Whether the state of `cycle` or a later one has arrived.
  bool reached(std::uint64_t cycle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !arrivals_.empty() && arrivals_.back().commanded && arrivals_.back().cycle >= cycle;
  }

 private:
  std::shared_ptr<orvek::dds::PublisherInstance<Talvex::RobotCommandPubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<Talvex::RobotStatePubSubType>> subscriber_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
};

struct ControlRun {
  long cycles = 0;
  long window_first = 0;                 // the window is the cycles from here to the end
  std::vector<std::int64_t> published_ns;  // per cycle, wall clock; 0: not published
  long skipped = 0;                      // window cycles dropped for starting a whole period late
};

// One command for every joint a cycle, on deadlines one period apart, for `run.cycles`
// cycles; a cycle that starts a whole period late is dropped, as a controller drops a
// cycle it missed. The usage is measured from the start of the window to the end.
void run_control(Controller& controller, const std::vector<SimDevice>& joints, int freq, ControlRun& run,
                 UsageMeter& meter) {
  const std::int64_t period = kNsPerSecond / freq;
  run.published_ns.assign(static_cast<size_t>(run.cycles), 0);
  Talvex::RobotCommand command;
  for (const SimDevice& joint : joints) {
    Talvex::RobotJointCommand set_point;
    set_point.target = joint.name;
    set_point.mode = "position";
    command.joints.push_back(set_point);
  }
  std::int64_t deadline = clock_ns(CLOCK_MONOTONIC) + period;
  for (long cycle = 0; cycle < run.cycles; ++cycle, deadline += period) {
    sleep_until_ns(deadline);
    if (cycle == run.window_first) meter.begin();
    if (clock_ns(CLOCK_MONOTONIC) - deadline >= period) {
      if (cycle >= run.window_first) ++run.skipped;
      continue;
    }
    command.cycle = static_cast<std::uint64_t>(cycle + 1);
    for (Talvex::RobotJointCommand& set_point : command.joints) set_point.position = static_cast<float>(cycle + 1);
    const std::int64_t now = clock_ns(CLOCK_REALTIME);
    if (controller.publish(command)) run.published_ns[static_cast<size_t>(cycle)] = now;
  }
}

struct Judged {
  long published = 0;   // the window's commands
  long complete = 0;    // of those, states received complete
  long incomplete = 0;  // received incomplete
  long missing = 0;     // no state received for them
  Latencies latency;    // publication to arrival, complete or not [us]
};

Judged judge(const std::vector<Arrival>& arrivals, const ControlRun& run) {
  Judged judged;
  std::vector<const Arrival*> state(static_cast<size_t>(run.cycles), nullptr);
  for (const Arrival& arrival : arrivals) {
    if (!arrival.commanded || arrival.cycle < 1 || arrival.cycle > static_cast<std::uint64_t>(run.cycles)) continue;
    const Arrival*& slot = state[arrival.cycle - 1];
    if (!slot) slot = &arrival;
  }
  for (long cycle = run.window_first; cycle < run.cycles; ++cycle) {
    const std::int64_t published = run.published_ns[static_cast<size_t>(cycle)];
    if (published == 0) continue;
    ++judged.published;
    const Arrival* arrival = state[static_cast<size_t>(cycle)];
    if (!arrival) {
      ++judged.missing;
      judged.latency.miss();
      continue;
    }
    ++(arrival->complete ? judged.complete : judged.incomplete);
    judged.latency.add(static_cast<double>(arrival->wall_ns - published) / 1000.0);
  }
  return judged;
}

// The floor's result: exchanges sent and answered within their cycle in the window,
// and this thread's CPU time over it.
struct Floor {
  long sent = 0;
  long answered = 0;
  double cpu_seconds = 0.0;
};

// Events of the epoll until `until` on the monotonic clock, to the nanosecond: a
// timeout in whole milliseconds would end the wait at once for the rest of a cycle
// under a millisecond, and the replies would be read a cycle late without waiting.
int wait_until_ns(int epoll, std::vector<epoll_event>& events, std::int64_t until) {
  const std::int64_t left = std::max<std::int64_t>(0, until - clock_ns(CLOCK_MONOTONIC));
  const timespec timeout{static_cast<time_t>(left / kNsPerSecond), static_cast<long>(left % kNsPerSecond)};
  const int capacity = static_cast<int>(events.size());
  const int n = epoll_pwait2(epoll, events.data(), capacity, &timeout, nullptr);
  if (n >= 0 || errno != ENOSYS) return n;
  // Kernels before 5.11: whole milliseconds, rounded up.
  return epoll_wait(epoll, events.data(), capacity, static_cast<int>((left + 999999) / 1000000));
}

// The set-point datagram to every joint a cycle, all in flight at once, their replies
// taken from one epoll until each has come or the cycle's period is over.
bool run_floor(const std::vector<SimDevice>& joints, const std::string& datagram, int freq, long warmup_cycles,
               long window_cycles, Floor& floor) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return false;
  std::vector<int> sockets;
  bool ready = true;
  for (size_t joint = 0; joint < joints.size() && ready; ++joint) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(kJsonPort);
    ready = fd >= 0 && inet_pton(AF_INET, joints[joint].ip.c_str(), &device.sin_addr) == 1 &&
            ntohl(device.sin_addr.s_addr) >> 24 == 127 &&
            connect(fd, reinterpret_cast<sockaddr*>(&device), sizeof(device)) == 0;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = joint;
    ready = ready && epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
    if (fd >= 0) sockets.push_back(fd);
  }
  const std::int64_t period = kNsPerSecond / freq;
  std::int64_t deadline = clock_ns(CLOCK_MONOTONIC) + period;
  std::vector<epoll_event> events(joints.size());
  char reply[2048];
  double cpu_begin = 0.0;
  // The replies each socket is still owed: a late reply of a cycle before is read, but
  // answers nothing of this one.
  std::vector<long> owed(sockets.size(), 0);
  for (long cycle = 0; ready && cycle < warmup_cycles + window_cycles; ++cycle, deadline += period) {
    sleep_until_ns(deadline);
    const bool in_window = cycle >= warmup_cycles;
    if (cycle == warmup_cycles) cpu_begin = static_cast<double>(clock_ns(CLOCK_THREAD_CPUTIME_ID)) / kNsPerSecond;
    for (size_t at = 0; at < sockets.size(); ++at) {
      if (send(sockets[at], datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size())) {
        ++owed[at];
        if (in_window) ++floor.sent;
      }
    }
    size_t answered = 0;
    const std::int64_t cycle_end = deadline + period;
    for (int waits = 0; answered < sockets.size() && waits < 4 * static_cast<int>(sockets.size()); ++waits) {
      const int n = wait_until_ns(epoll, events, cycle_end);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const size_t at = events[static_cast<size_t>(i)].data.u64;
        while (recv(sockets[at], reply, sizeof(reply), 0) > 0) {
          if (owed[at] > 0 && --owed[at] == 0) ++answered;
        }
      }
    }
    if (in_window) floor.answered += static_cast<long>(answered);
  }
  floor.cpu_seconds = static_cast<double>(clock_ns(CLOCK_THREAD_CPUTIME_ID)) / kNsPerSecond - cpu_begin;
  for (int fd : sockets) close(fd);
  close(epoll);
  if (!ready) printf("robot_cycle: the floor's sockets could not be set up on loopback\n");
  return ready;
}

// The document the bridge sends a joint for one set-point, as its Json writer writes it.
std::string set_point_datagram() {
  PositionControlWorker worker{Json::Value(Json::objectValue)};
  Json::CompactWriter writer;
  Talvex::PositionControlRequest request{};
  request.target = "Joint_1";
  request.position = 1.0f;
  return worker.message_to_request_text(request, writer);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  keep_dds_in_shared_memory();
  const Args args(argc, argv);
  const int joints = joint_count(args, 32);
  const int freq = cycle_freq(args);
  const double warmup = args.number("--warmup", 3);
  const double window_seconds = args.number("--window", 5);
  const std::string case_name = args.text("--case", "robot_" + std::to_string(joints));
  Figures figures(args.text("--out", "bench-data"), "robot_cycle");

  RigConfig config;
  const std::vector<SimDevice> motors = sim_motors(joints, args.text("--net", "127.9.10"));
  config.devices = motors;
  config.topic_prefix = unique_prefix("benchrc");
  config.folder = figures.path(case_name);
  Json::Value worker;
  worker["name"] = "RobotCycleWorker";
  worker["topic"] = "robot";
  worker["protocol"] = "FastBinary";
  for (const SimDevice& motor : motors) worker["joints"].append(motor.name);
  config.workers.append(worker);

  ControlRun run;
  run.window_first = std::lround(warmup * freq);
  const long window_cycles = std::max(1L, std::lround(window_seconds * freq));
  run.cycles = run.window_first + window_cycles;

  Bus bus({endpoint<Controller>(config.topic_prefix + "robot", static_cast<size_t>(run.cycles) + 1000),
           endpoint<StatusWatch>(config.topic_prefix + "bridge_status")});
  Rig rig(config);
  if (!start_on_bus(rig, bus)) return 1;
  auto& controller = bus.get<Controller>(0);
  auto& status = bus.get<StatusWatch>(1);
  printf("robot_cycle: %s: %d joints x %d Hz, devsim motors, %.0f s warm-up, %.0f s window, floor first\n",
         case_name.c_str(), joints, freq, warmup, window_seconds);

  const double load_floor = load_average_1min();
  Floor floor;
  if (!run_floor(motors, set_point_datagram(), freq, run.window_first, window_cycles, floor)) return 1;

  const double load_before = load_average_1min();
  printf("robot_cycle: the controller begins\n");
  UsageMeter meter(rig);
  run_control(controller, motors, freq, run, meter);
  WindowResult window;
  window.bridge_survived = rig.bridge_running();
  meter.end(window);
  const auto drain_limit = Clock::now() + kDrainLimit;
  while (Clock::now() < drain_limit && !controller.reached(static_cast<std::uint64_t>(run.cycles))) {
    std::this_thread::sleep_for(10ms);
  }
  const double load_after = load_average_1min();
  const RigStop stopped = rig.stop();
  const std::optional<Talvex::BridgeStatus> last = status.wait_stopped(kStatusTimeout);

  const Judged judged = judge(controller.arrivals(), run);
  const double cycles = static_cast<double>(window_cycles);
  const double bridge_cpu = window.bridge_end.cpu_seconds - window.bridge_start.cpu_seconds;
  const double bridge_per_joint_cycle = 1e6 * bridge_cpu / (cycles * joints);
  const double floor_per_exchange = floor.sent > 0 ? 1e6 * floor.cpu_seconds / static_cast<double>(floor.sent) : 0.0;

  figures.add(case_name, "joints", joints, "");
  figures.add(case_name, "freq", freq, "Hz");
  figures.add(case_name, "load_1min_floor", load_floor, "");
  figures.add(case_name, "load_1min_before", load_before, "");
  figures.add(case_name, "load_1min_after", load_after, "");
  figures.add(case_name, "floor_exchanges", static_cast<double>(floor.sent), "exchanges");
  if (floor.sent > 0) {
    figures.add(case_name, "floor_answered", 100.0 * static_cast<double>(floor.answered) / floor.sent, "%");
  }
  figures.add(case_name, "floor_cpu_per_exchange", floor_per_exchange, "us");
  figures.add(case_name, "published_window", static_cast<double>(judged.published), "commands");
  if (judged.published > 0) {
    figures.add(case_name, "cycles_complete", 100.0 * static_cast<double>(judged.complete) / judged.published, "%");
  }
  figures.add(case_name, "cycles_incomplete", static_cast<double>(judged.incomplete), "cycles");
  figures.add(case_name, "states_not_received", static_cast<double>(judged.missing), "cycles");
  figures.add(case_name, "command_to_state_p50", judged.latency.percentile(0.5), "us");
  figures.add(case_name, "command_to_state_p99", judged.latency.percentile(0.99), "us");
  figures.add(case_name, "command_to_state_max", judged.latency.percentile(1.0), "us");
  // The bridge's CPU time per joint and cycle is its bridge_cpu_per_response.
  report_usage(figures, case_name, window, cycles * joints);
  if (floor_per_exchange > 0 && bridge_cpu > 0) {
    figures.add(case_name, "bridge_over_floor", bridge_per_joint_cycle / floor_per_exchange, "");
  }
  figures.add(case_name, "controller_cpu_per_cycle", 1e6 * window.own_cpu_seconds / cycles, "us");
  figures.add(case_name, "control_cycles_skipped", static_cast<double>(run.skipped), "cycles");
  if (last) {
    for (const Talvex::WorkerCycles& counts : last->robot_cycles) {
      figures.add(case_name, "worker_cycles_complete_run", static_cast<double>(counts.cycles_complete), "cycles");
      figures.add(case_name, "worker_cycles_incomplete_run", static_cast<double>(counts.cycles_incomplete), "cycles");
      figures.add(case_name, "worker_set_points_replaced_run", static_cast<double>(counts.set_points_replaced),
                  "set-points");
      figures.add(case_name, "worker_late_replies_run", static_cast<double>(counts.late_replies), "replies");
    }
  } else {
    printf("robot_cycle: no last bridge status: the worker's own counts unknown\n");
  }
  figures.add(case_name, "bridge_exit_status", stopped.bridge_status, "");
  return window.bridge_survived && stopped.bridge_status == 0 ? 0 : 1;
}
