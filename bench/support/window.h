#pragma once
// One measuring window over a running rig: the responses a bus subscriber counted
// and the CPU time and memory of the bridge, devsim, this process and the machine.

#include "cpu_usage.h"
#include "figures.h"
#include "response_log.h"
#include "rig.h"

#include <chrono>
#include <string>
#include <vector>

namespace bench {

struct WindowSettings {
  double warmup_seconds = 2.0;
  double seconds = 5.0;
  // Every so many seconds a line (elapsed s, rate 1/s, bridge RSS KiB, bridge CPU
  // in cores) goes to series_path; none without a path.
  double sample_every_seconds = 0.0;
  std::string series_path;
};

struct WindowResult {
  struct Sample {
    double elapsed_seconds;
    long rss_kib;
  };
  double seconds = 0.0;
  bool bridge_survived = true;
  ResponseLog::Counts counts;
  bool has_newest_only = false;
  ResponseLog::Counts newest_only_counts;  // what a keep-last-1 reader received
  ProcessUsage bridge_start;
  ProcessUsage bridge_end;
  int devsim_processes = 0;
  double devsim_cpu_seconds = 0.0;
  double own_cpu_seconds = 0.0;
  double machine_busy_seconds = 0.0;
  double machine_total_seconds = 0.0;
  size_t bridge_log_bytes = 0;   // what the bridge printed during the window
  std::vector<Sample> samples;   // bridge memory at every sample
};

// The usage part of a window that the benchmark paces itself: the CPU time of the
// bridge, devsim, this process and the machine, and the bridge's output, from begin()
// to end(), which fills those members of the result and its length.
class UsageMeter {
 public:
  explicit UsageMeter(const Rig& rig) : rig_(rig) {}
  void begin();
  void end(WindowResult& result) const;
  const ProcessUsage& bridge_at_begin() const { return bridge_; }

 private:
  using Clock = std::chrono::steady_clock;

  const Rig& rig_;
  Clock::time_point start_;
  MachineUsage machine_;
  double devsim_cpu_seconds_ = 0.0;
  double own_cpu_seconds_ = 0.0;
  ProcessUsage bridge_;
  size_t bridge_output_bytes_ = 0;
};

// `newest_only`, when given, counts over the same window what a keep-last-1 reader receives.
WindowResult measure_window(Rig& rig, ResponseLog& log, const WindowSettings& settings,
                            ResponseLog* newest_only = nullptr);

// The figures of a window whose responses come from `sources` devices.
void report_window(Figures& figures, const std::string& case_name, const WindowResult& window, int sources);

// Its CPU time and memory figures alone, the bridge's CPU time divided among `responses`.
void report_usage(Figures& figures, const std::string& case_name, const WindowResult& window, double responses);

}  // namespace bench
