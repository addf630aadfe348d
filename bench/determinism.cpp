// The spread of the polling cycle: a PVCStateWorker polls N motors (FastBinary) at a
// set rate; the motors are played by this process (loopback_motors.h), which dates
// each poll's arrival in the kernel. Over the window after a warm-up:
// - the lateness of each round's start against its deadline (see round_starts.h), with
//   the deadlines that had no round;
// - the interval between consecutive responses of one joint, as this process's reader
//   received them and as their timestamps (the reply's arrival at the bridge) tell;
// each as p50, p99, p99.9 and max, with the polls published against the rate asked.
// With --load busy, one spinning process per processor (bench_cpu_hog) runs beside the
// bridge for the whole run; with --realtime, the bridge runs as the real-time drop-in
// runs it (SCHED_FIFO 40, memory locked), which needs the right to: without it the
// case is skipped with a note. Whenever permitted, the motors answer from a thread at
// SCHED_FIFO 45, standing in for hardware that the computer's load does not slow.
//
//   bench_determinism [--joints N] [--freq HZ] [--load idle|busy] [--realtime]
//                     [--warmup S] [--window S] [--case NAME] [--out DIR] [--net A.B.C]
//
// Defaults: 32 joints, 1000 Hz, idle, 127.9.9.x, 3 s of warm-up, a 10 s window; the
// case is determinism_<load>_<fifo|normal>.

#include "args.h"
#include "bus.h"
#include "bus_probe.h"
#include "cpu_hogs.h"
#include "cpu_usage.h"
#include "figures.h"
#include "latencies.h"
#include "loopback_motors.h"
#include "rig.h"
#include "round_starts.h"
#include "round_trips.h"
#include "window.h"

#include "dds/TalvexPubSubTypes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

using namespace bench;
using namespace std::chrono_literals;

namespace {

using PvcProbe = BusProbe<Talvex::PVCStateRequestPubSubType, Talvex::PVCStateResponsePubSubType>;

constexpr int kMotorPriority = 45;

std::int64_t wall_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps for `seconds` in short steps; false as soon as the bridge is gone.
bool run_for(Rig& rig, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!rig.bridge_running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Between consecutive responses of each joint: by their arrival here and by their
// timestamps [us].
struct Intervals {
  Latencies arrival;
  Latencies timestamp;
};

Intervals response_intervals(const std::vector<PvcProbe::Kept>& kept) {
  Intervals intervals;
  std::map<std::string, const PvcProbe::Kept*> previous;
  for (const PvcProbe::Kept& response : kept) {
    const PvcProbe::Kept*& last = previous[response.response.source];
    if (last != nullptr) {
      intervals.arrival.add(std::chrono::duration<double, std::micro>(response.arrived - last->arrived).count());
      intervals.timestamp.add(
          static_cast<double>(static_cast<std::int64_t>(response.response.timestamp - last->response.timestamp)) /
          1000.0);
    }
    last = &response;
  }
  return intervals;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  keep_dds_in_shared_memory();
  const Args args(argc, argv);
  const int joints = joint_count(args, 32);
  const int freq = cycle_freq(args);
  const bool busy = args.text("--load", "idle") == "busy";
  const bool realtime = args.flag("--realtime");
  const double warmup = args.number("--warmup", 3);
  const double window_seconds = args.number("--window", 10);
  const std::string case_name = args.text(
      "--case", std::string("determinism_") + (busy ? "busy" : "idle") + (realtime ? "_fifo" : "_normal"));
  Figures figures(args.text("--out", "bench-data"), "determinism");

  const bool permitted = realtime_permitted();
  if (realtime && !permitted) {
    printf("determinism: %s skipped: this process may not run the bridge with SCHED_FIFO (run as root)\n",
           case_name.c_str());
    figures.add(case_name, "realtime_not_permitted", 1, "");
    return 0;
  }

  RigConfig config;
  config.played_here = sim_motors(joints, args.text("--net", "127.9.9"));
  config.topic_prefix = unique_prefix("benchdet");
  config.folder = figures.path(case_name);
  config.bridge_realtime = realtime;
  Json::Value worker;
  worker["name"] = "PVCStateWorker";
  worker["topic"] = "pvc_state";
  worker["protocol"] = "FastBinary";
  worker["request_freq"] = freq;
  config.workers.append(worker);

  const double run_seconds = warmup + window_seconds;
  // Every poll of the run, twice over.
  LoopbackMotors motors(config.played_here, run_seconds + 120.0,
                        static_cast<size_t>(2.0 * joints * freq * (run_seconds + 60.0)));
  if (!motors.start(permitted ? kMotorPriority : 0)) return 1;
  Bus bus({endpoint<PvcProbe>(config.topic_prefix + "pvc_state")});
  Rig rig(config);
  const double load = load_average_1min();
  if (!start_on_bus(rig, bus)) return 1;
  auto& probe = bus.get<PvcProbe>();
  CpuHogs hogs;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (busy && !hogs.start(static_cast<int>(std::max(1L, processors)), run_seconds + 30.0)) return 1;
  printf("determinism: %s: %d joints polled at %d Hz (FastBinary), %s, bridge %s, motors %s, %.0f s window\n",
         case_name.c_str(), joints, freq,
         busy ? (std::to_string(processors) + " spinning processes beside").c_str() : "nothing beside",
         realtime ? "SCHED_FIFO 40" : "normal", permitted ? "SCHED_FIFO 45" : "normal", window_seconds);

  WindowResult window;
  window.bridge_survived = run_for(rig, warmup);
  UsageMeter meter(rig);
  meter.begin();
  const std::int64_t from_ns = wall_ns();
  probe.start_keeping();
  if (window.bridge_survived) window.bridge_survived = run_for(rig, window_seconds);
  const std::vector<PvcProbe::Kept> kept = probe.kept();
  const std::int64_t to_ns = wall_ns();
  meter.end(window);
  hogs.stop();
  const RigStop stopped = rig.stop();
  motors.stop();

  const RoundStarts rounds = round_starts(motors.arrivals(), static_cast<size_t>(joints), 1000000000LL / freq,
                                          from_ns, to_ns);
  const Intervals intervals = response_intervals(kept);
  figures.add(case_name, "joints", joints, "");
  figures.add(case_name, "freq", freq, "Hz");
  figures.add(case_name, "cpu_hogs", busy ? static_cast<double>(processors) : 0.0, "processes");
  figures.add(case_name, "bridge_fifo", realtime ? 1 : 0, "");
  figures.add(case_name, "motors_fifo", motors.ran_realtime() ? 1 : 0, "");
  figures.add(case_name, "load_1min_before", load, "");
  report_spread(figures, case_name, "round_lateness", rounds.lateness);
  rounds.lateness.write(figures.path(case_name + "_round_lateness.samples"));
  figures.add(case_name, "rounds", static_cast<double>(rounds.rounds), "");
  figures.add(case_name, "deadlines_missed", static_cast<double>(rounds.missed), "");
  figures.add(case_name, "rounds_uneven", static_cast<double>(rounds.uneven), "");
  report_spread(figures, case_name, "interval_arrival", intervals.arrival);
  report_spread(figures, case_name, "interval_timestamp", intervals.timestamp);
  if (window.seconds > 0) {
    figures.add(case_name, "polls_published",
                100.0 * static_cast<double>(kept.size()) / (freq * window.seconds * joints), "%");
  }
  report_usage(figures, case_name, window, static_cast<double>(kept.size()));
  if (motors.arrivals_not_kept() > 0) {
    figures.add(case_name, "arrivals_not_kept", static_cast<double>(motors.arrivals_not_kept()), "datagrams");
  }
  figures.add(case_name, "bridge_exit_status", stopped.bridge_status, "");
  return window.bridge_survived && stopped.bridge_status == 0 ? 0 : 1;
}
