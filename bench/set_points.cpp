// Set-points at robot rate: this process, as a control program with one participant,
// sends every joint one PositionControlRequest (reply_enable true) per cycle, on
// absolute deadlines, through the bridge's PositionControlWorker (Json) to N simulated
// motors; with --poll a PVCStateWorker polls every joint (FastBinary) beside it. Each
// request's position is the number of its cycle, so that each response names the
// request it answers.
//
// Over the window after a warm-up: the set-points answered (with an "OK" response
// naming them), per joint and overall; the bridge's CPU time per response it published
// (answers and polls); the polls published per joint against the rate asked.
// Over the whole run: each set-point published was taken from the bus by the bridge or
// lost on the bus (the request topics are best effort); each one taken was received by
// its device, replaced in the bridge's one-request slot by a newer one, or lost in the
// bridge (the per-device counts of the bridge status's last sample).
// With --devices here the motors are played by this process (loopback_motors.h),
// which dates the arrival of each set-point at its device: the latency from publishing
// to the datagram at the device.
//
//   bench_set_points [--joints N] [--freq HZ] [--poll] [--poll-freq HZ] [--devices devsim|here]
//                    [--warmup S] [--window S] [--case NAME] [--out DIR] [--net A.B.C] [--no-status]
//
// --no-status: the bridge publishes no status (an earlier build): replaced and lost unknown.
//
// Defaults: 8 joints, 1000 Hz, polling at 1000 Hz, devsim on 127.9.7.x (here: 127.9.8.x),
// 3 s of warm-up, a 5 s window. The case is setpoints_<N>, with _poll and _here as they apply.

#include "args.h"
#include "bus.h"
#include "bus_probe.h"
#include "cpu_usage.h"
#include "cycle_clock.h"
#include "figures.h"
#include "latencies.h"
#include "loopback_motors.h"
#include "rig.h"
#include "round_trips.h"
#include "status_watch.h"
#include "window.h"

#include "dds/TalvexPubSubTypes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

using namespace bench;
using namespace std::chrono_literals;

namespace {

using SetPointProbe = BusProbe<Talvex::PositionControlRequestPubSubType, Talvex::PositionControlResponsePubSubType>;
using PvcProbe = BusProbe<Talvex::PVCStateRequestPubSubType, Talvex::PVCStateResponsePubSubType>;
using Clock = std::chrono::steady_clock;

// The last answers may come this long after the last set-point.
constexpr auto kDrainLimit = 2s;
constexpr auto kStatusTimeout = 5s;

// The control program's side of the run: when each set-point was published (wall
// clock, 0: not published), per joint and cycle, and how well it kept its own cycle.
struct ControlRun {
  long cycles = 0;
  long window_first = 0;  // the window is the cycles from here to the end
  std::vector<std::vector<std::int64_t>> published_ns;
  Latencies lateness;  // of the window's cycles, against their deadlines [us]
  long skipped = 0;    // cycles of the window dropped for starting a whole period late
  Clock::time_point window_begin;
  Clock::time_point window_end;

  long published(size_t joint, long from, long to) const {
    return std::count_if(published_ns[joint].begin() + from, published_ns[joint].begin() + to,
                         [](std::int64_t at) { return at != 0; });
  }
};

// Publishes one set-point per joint per cycle, on deadlines one period apart
// (CLOCK_MONOTONIC, absolute), for `cycles` cycles; a cycle that starts a whole period
// late is dropped, as a controller drops a cycle it missed. The window's usage is
// measured from the start of cycle `window_first` to the end.
void run_control(SetPointProbe& probe, const std::vector<SimDevice>& joints, int freq, ControlRun& run,
                 UsageMeter& meter, PvcProbe* polls) {
  const std::int64_t period = kNsPerSecond / freq;
  run.published_ns.assign(joints.size(), std::vector<std::int64_t>(static_cast<size_t>(run.cycles), 0));
  Talvex::PositionControlRequest request;
  request.reply_enable = true;
  std::int64_t deadline = clock_ns(CLOCK_MONOTONIC) + period;
  for (long cycle = 0; cycle < run.cycles; ++cycle, deadline += period) {
    sleep_until_ns(deadline);
    if (cycle == run.window_first) {
      meter.begin();
      if (polls) polls->start_counting();
      run.window_begin = Clock::now();
    }
    const std::int64_t late = clock_ns(CLOCK_MONOTONIC) - deadline;
    if (cycle >= run.window_first) run.lateness.add(static_cast<double>(late) / 1000.0);
    if (late >= period) {
      if (cycle >= run.window_first) ++run.skipped;
      continue;
    }
    request.position = static_cast<float>(cycle + 1);
    for (size_t joint = 0; joint < joints.size(); ++joint) {
      request.target = joints[joint].name;
      const std::int64_t now = clock_ns(CLOCK_REALTIME);
      if (probe.publish(request)) run.published_ns[joint][static_cast<size_t>(cycle)] = now;
    }
  }
  run.window_end = Clock::now();
}

// Waits until no answer has come for a while, at most kDrainLimit.
void drain(SetPointProbe& probe) {
  const auto limit = Clock::now() + kDrainLimit;
  long seen = -1;
  while (Clock::now() < limit && probe.total() != seen) {
    seen = probe.total();
    std::this_thread::sleep_for(100ms);
  }
}

// The answers, judged against the requests published.
struct Answers {
  std::vector<long> window;  // per joint: the window's set-points answered "OK"
  long in_window = 0;        // responses that arrived during the window
  long not_ok = 0;
  long unmatched = 0;        // naming no set-point published to their joint
  long duplicates = 0;
};

Answers judge(const std::vector<SetPointProbe::Kept>& kept, const std::vector<SimDevice>& joints,
              const ControlRun& run) {
  Answers answers;
  answers.window.assign(joints.size(), 0);
  std::vector<std::vector<bool>> answered(joints.size(), std::vector<bool>(static_cast<size_t>(run.cycles), false));
  for (const auto& [arrived, response] : kept) {
    if (arrived >= run.window_begin && arrived <= run.window_end) ++answers.in_window;
    const auto found = std::find_if(joints.begin(), joints.end(),
                                    [&](const SimDevice& d) { return d.name == response.source; });
    const auto joint = static_cast<size_t>(found - joints.begin());
    const long cycle = std::lround(response.position) - 1;
    if (found == joints.end() || cycle < 0 || cycle >= run.cycles ||
        run.published_ns[joint][static_cast<size_t>(cycle)] == 0) {
      ++answers.unmatched;
      continue;
    }
    if (response.status != "OK") {
      ++answers.not_ok;
      continue;
    }
    if (answered[joint][static_cast<size_t>(cycle)]) {
      ++answers.duplicates;
      continue;
    }
    answered[joint][static_cast<size_t>(cycle)] = true;
    if (cycle >= run.window_first) ++answers.window[joint];
  }
  return answers;
}

// From publishing each of the window's set-points to its arrival at its device [us];
// those that never arrived are misses.
Latencies latency_to_device(const LoopbackMotors& motors, const ControlRun& run, size_t joints) {
  Latencies latencies;
  std::vector<std::vector<bool>> arrived(joints, std::vector<bool>(static_cast<size_t>(run.cycles), false));
  for (const LoopbackMotors::Arrival& arrival : motors.arrivals()) {
    const long cycle = std::lround(arrival.position) - 1;
    if (!arrival.set_point || arrival.device >= joints || cycle < run.window_first || cycle >= run.cycles) continue;
    const std::int64_t published = run.published_ns[arrival.device][static_cast<size_t>(cycle)];
    if (published == 0 || arrived[arrival.device][static_cast<size_t>(cycle)]) continue;
    arrived[arrival.device][static_cast<size_t>(cycle)] = true;
    latencies.add(static_cast<double>(arrival.wall_ns - published) / 1000.0);
  }
  for (size_t joint = 0; joint < joints; ++joint) {
    for (long cycle = run.window_first; cycle < run.cycles; ++cycle) {
      if (run.published_ns[joint][static_cast<size_t>(cycle)] != 0 && !arrived[joint][static_cast<size_t>(cycle)]) {
        latencies.miss();
      }
    }
  }
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  keep_dds_in_shared_memory();
  const Args args(argc, argv);
  const int joints = joint_count(args, 8);
  const int freq = cycle_freq(args);
  const bool poll = args.flag("--poll");
  const int poll_freq = static_cast<int>(args.number("--poll-freq", 1000));
  const bool here = args.text("--devices", "devsim") == "here";
  // A bridge built before the status topic publishes none (BENCH_BRIDGE, an earlier build).
  const bool with_status = !args.flag("--no-status");
  const double warmup = args.number("--warmup", 3);
  const double window_seconds = args.number("--window", 5);
  const std::string case_name = args.text(
      "--case", "setpoints_" + std::to_string(joints) + (poll ? "_poll" : "") + (here ? "_here" : ""));
  Figures figures(args.text("--out", "bench-data"), "set_points");

  RigConfig config;
  const std::vector<SimDevice> motors = sim_motors(joints, args.text("--net", here ? "127.9.8" : "127.9.7"));
  (here ? config.played_here : config.devices) = motors;
  config.topic_prefix = unique_prefix("benchsp");
  config.folder = figures.path(case_name);
  Json::Value set_points;
  set_points["name"] = "PositionControlWorker";
  set_points["topic"] = "position_control";
  config.workers.append(set_points);
  if (poll) {
    Json::Value polls;
    polls["name"] = "PVCStateWorker";
    polls["topic"] = "pvc_state";
    polls["protocol"] = "FastBinary";
    polls["request_freq"] = poll_freq;
    config.workers.append(polls);
  }

  ControlRun run;
  run.window_first = std::lround(warmup * freq);
  run.cycles = run.window_first + std::max(1L, std::lround(window_seconds * freq));
  const double run_seconds = static_cast<double>(run.cycles) / freq;
  // Every set-point and, beside them, every poll, with room to spare.
  const size_t expected = static_cast<size_t>(joints) * static_cast<size_t>(run.cycles) * (poll ? 3 : 2) + 100000;
  LoopbackMotors played(here ? motors : std::vector<SimDevice>{}, run_seconds + 120.0, here ? expected : 0);
  if (here && !played.start()) return 1;

  std::vector<EndpointMaker> endpoints = {endpoint<SetPointProbe>(config.topic_prefix + "position_control")};
  if (with_status) endpoints.push_back(endpoint<StatusWatch>(config.topic_prefix + "bridge_status"));
  if (poll) endpoints.push_back(endpoint<PvcProbe>(config.topic_prefix + "pvc_state"));
  Bus bus(std::move(endpoints));
  Rig rig(config);
  const double load = load_average_1min();
  if (!start_on_bus(rig, bus)) return 1;
  auto& probe = bus.get<SetPointProbe>(0);
  StatusWatch* status = with_status ? &bus.get<StatusWatch>(1) : nullptr;
  PvcProbe* polls = poll ? &bus.get<PvcProbe>(with_status ? 2 : 1) : nullptr;
  printf("set_points: %s: %d joints x %d Hz, Json%s, motors played by %s, %.0f s warm-up, %.0f s window\n",
         case_name.c_str(), joints, freq, poll ? (", polled at " + std::to_string(poll_freq) + " Hz beside").c_str() : "",
         here ? "this process" : "devsim", warmup, window_seconds);

  probe.start_keeping();
  UsageMeter meter(rig);
  run_control(probe, motors, freq, run, meter, polls);
  WindowResult window;
  window.bridge_survived = rig.bridge_running();
  meter.end(window);
  const ResponseLog::Counts poll_counts = polls ? polls->counts() : ResponseLog::Counts();
  drain(probe);
  const RigStop stopped = rig.stop();
  const std::optional<Talvex::BridgeStatus> last =
      status ? status->wait_stopped(kStatusTimeout) : std::optional<Talvex::BridgeStatus>();
  played.stop();

  const Answers answers = judge(probe.kept(), motors, run);
  long published_window = 0;
  long answered_window = 0;
  double slowest = 1.0;
  long published_run = 0, received_run = 0, replaced_run = 0, timeouts_run = 0, taken_run = 0;
  for (size_t j = 0; j < motors.size(); ++j) {
    const long published = run.published(j, run.window_first, run.cycles);
    published_window += published;
    answered_window += answers.window[j];
    if (published > 0) slowest = std::min(slowest, static_cast<double>(answers.window[j]) / published);
    published_run += run.published(j, 0, run.cycles);
    const auto counted = stopped.devsim_json_requests.find(motors[j].name);
    received_run += here ? played.set_points()[j] : (counted == stopped.devsim_json_requests.end() ? 0 : counted->second);
    const Talvex::DeviceStatus* device = last ? device_status(*last, motors[j].name) : nullptr;
    if (device) {
      replaced_run += static_cast<long>(device->since_start.replaced);
      timeouts_run += static_cast<long>(device->since_start.timeouts);
      taken_run += static_cast<long>(device->since_start.requests);
    }
  }

  figures.add(case_name, "joints", joints, "");
  figures.add(case_name, "freq", freq, "Hz");
  figures.add(case_name, "poll_freq", poll ? poll_freq : 0, "Hz");
  figures.add(case_name, "load_1min_before", load, "");
  figures.add(case_name, "published_window", static_cast<double>(published_window), "set-points");
  if (published_window > 0) {
    figures.add(case_name, "answered", 100.0 * static_cast<double>(answered_window) / published_window, "%");
    figures.add(case_name, "answered_slowest_joint", 100.0 * slowest, "%");
  }
  figures.add(case_name, "not_ok_responses", static_cast<double>(answers.not_ok), "responses");
  figures.add(case_name, "responses_naming_no_request", static_cast<double>(answers.unmatched), "responses");
  figures.add(case_name, "duplicate_responses", static_cast<double>(answers.duplicates), "responses");
  // Per response the bridge published in the window: set-point answers and polls.
  report_usage(figures, case_name, window, static_cast<double>(answers.in_window + poll_counts.total));
  if (poll && window.seconds > 0) {
    long fewest = poll_counts.by_source.size() < motors.size() ? 0 : poll_counts.total;
    for (const auto& [source, count] : poll_counts.by_source) fewest = std::min(fewest, count);
    const double asked = poll_freq * window.seconds;
    figures.add(case_name, "polls_published", 100.0 * static_cast<double>(poll_counts.total) / (asked * joints), "%");
    figures.add(case_name, "polls_published_slowest_joint", 100.0 * static_cast<double>(fewest) / asked, "%");
  }
  figures.add(case_name, "published_run", static_cast<double>(published_run), "set-points");
  figures.add(case_name, "received_by_devices_run", static_cast<double>(received_run), "set-points");
  if (last) {
    figures.add(case_name, "replaced_run", static_cast<double>(replaced_run), "set-points");
    // Lost on the bus: published, never taken by the bridge's reader (the request
    // topics are best effort); lost in the bridge: taken, neither sent nor replaced.
    figures.add(case_name, "taken_by_bridge_run", static_cast<double>(taken_run), "set-points");
    figures.add(case_name, "lost_on_bus_run", static_cast<double>(published_run - taken_run), "set-points");
    figures.add(case_name, "lost_in_bridge_run", static_cast<double>(taken_run - received_run - replaced_run),
                "set-points");
    figures.add(case_name, "timeouts_run", static_cast<double>(timeouts_run), "exchanges");
  } else {
    printf("set_points: no last bridge status: replaced and lost set-points unknown\n");
  }
  figures.add(case_name, "control_lateness_p99", run.lateness.percentile(0.99), "us");
  figures.add(case_name, "control_lateness_max", run.lateness.percentile(1.0), "us");
  figures.add(case_name, "control_cycles_skipped", static_cast<double>(run.skipped), "cycles");
  if (here) {
    report_latencies(figures, case_name + "_to_device", latency_to_device(played, run, motors.size()));
    if (played.arrivals_not_kept() > 0) {
      figures.add(case_name, "arrivals_not_kept", static_cast<double>(played.arrivals_not_kept()), "datagrams");
    }
  }
  figures.add(case_name, "bridge_exit_status", stopped.bridge_status, "");
  return window.bridge_survived && stopped.bridge_status == 0 ? 0 : 1;
}
