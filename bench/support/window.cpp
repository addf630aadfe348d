/*
 * Measures a running rig over a fixed time and turns the outcome into figures. After a warm-up,
 * the usage meter takes its starting readings and the response logs start counting; the window
 * then passes in slices, with a memory sample after each, until its time is up or the bridge is
 * gone. The meter's end() stores differences from begin() in the result, from which the report
 * functions derive rates and core counts.
 */
#include "window.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// A sum over the processes listed now, so a difference of two calls makes sense only while the
// same processes are running.
double devsim_cpu_seconds(const Rig& rig) {
  double seconds = 0.0;
  for (pid_t pid : rig.devsim_pids()) seconds += process_usage(pid).cpu_seconds;
  return seconds;
}

double elapsed_seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Sleeps for `seconds` in short steps; false as soon as the bridge is gone.
bool run_for(Rig& rig, double seconds) {
  const auto start = Clock::now();
  // The bridge is checked before each sleep of 50 ms, so the call can overrun by about one step,
  // and an exit during the last step is left for the next call to notice.
  while (elapsed_seconds(start) < seconds) {
    if (!rig.bridge_running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

WindowResult measure_window(Rig& rig, ResponseLog& log, const WindowSettings& settings, ResponseLog* newest_only) {
  WindowResult result;
  // A bridge lost during the warm-up leaves the result's length at 0, and the report functions
  // write no figures for such a window.
  if (!run_for(rig, settings.warmup_seconds)) {
    result.bridge_survived = false;
    return result;
  }
  const pid_t bridge = rig.bridge_pid();
  std::ofstream series;
  if (!settings.series_path.empty()) series.open(settings.series_path);

  UsageMeter meter(rig);
  meter.begin();
  const auto start = Clock::now();
  log.start_counting();
  if (newest_only) newest_only->start_counting();

  // Without a sampling interval the whole window is one slice, which still gives one memory sample
  // at its end.
  const double step = settings.sample_every_seconds > 0.0 ? settings.sample_every_seconds : settings.seconds;
  long sampled_total = 0;
  ProcessUsage sampled = meter.bridge_at_begin();
  // The millisecond of tolerance prevents a tiny last slice, by which the series' rates would be
  // divided.
  while (result.bridge_survived && elapsed_seconds(start) < settings.seconds - 1e-3) {
    // The last slice is cut to what remains: a window of 5 s sampled every 2 s runs in slices of
    // about 2, 2 and 1 s.
    const double slice = std::min(step, settings.seconds - elapsed_seconds(start));
    result.bridge_survived = run_for(rig, slice);
    const ProcessUsage now = process_usage(bridge);
    result.samples.push_back({elapsed_seconds(start), now.rss_kib});
    if (series.is_open()) {
      const long total = log.total();
      series << elapsed_seconds(start) << ' ' << static_cast<double>(total - sampled_total) / slice << ' '
             << now.rss_kib << ' ' << (now.cpu_seconds - sampled.cpu_seconds) / slice << '\n'
             << std::flush;
      // The next line of the series shows the change since this one, not since the start of the
      // window.
      sampled_total = total;
      sampled = now;
    }
  }

  // The counts are copied before the meter's closing readings, so responses arriving during those
  // readings are left out.
  result.counts = log.counts();
  if (newest_only) {
    result.has_newest_only = true;
    result.newest_only_counts = newest_only->counts();
  }
  meter.end(result);
  return result;
}

void UsageMeter::begin() {
  machine_ = machine_usage();
  devsim_cpu_seconds_ = devsim_cpu_seconds(rig_);
  own_cpu_seconds_ = own_cpu_seconds();
  bridge_ = process_usage(rig_.bridge_pid());
  bridge_output_bytes_ = rig_.bridge_output_bytes();
  // The clock is read last here and first in end(), which keeps the time spent on reading the
  // counters out of the window's length.
  start_ = Clock::now();
}

// Needs an earlier begin(). It fills the usage members and the length, and leaves the response
// counts, the samples and bridge_survived to the caller.
void UsageMeter::end(WindowResult& result) const {
  result.seconds = elapsed_seconds(start_);
  result.bridge_start = bridge_;
  result.bridge_end = process_usage(rig_.bridge_pid());
  result.bridge_log_bytes = rig_.bridge_output_bytes() - bridge_output_bytes_;
  result.devsim_cpu_seconds = devsim_cpu_seconds(rig_) - devsim_cpu_seconds_;
  result.devsim_processes = static_cast<int>(rig_.devsim_pids().size());
  result.own_cpu_seconds = own_cpu_seconds() - own_cpu_seconds_;
  const MachineUsage machine_end = machine_usage();
  result.machine_busy_seconds = machine_end.busy_seconds - machine_.busy_seconds;
  result.machine_total_seconds = machine_end.total_seconds - machine_.total_seconds;
}

void report_window(Figures& figures, const std::string& case_name, const WindowResult& window, int sources) {
  if (window.seconds <= 0.0 || sources < 1) return;
  const double seconds = window.seconds;
  const double total = static_cast<double>(window.counts.total);
  std::vector<double> per_source;
  for (const auto& [source, count] : window.counts.by_source) per_source.push_back(static_cast<double>(count) / seconds);
  // A device that never answered may have no entry, so the list is padded with zeros up to the
  // expected number. With 3 sources and rates of 100 and 98, the slowest is reported as 0. The max
  // keeps resize from cutting entries when more sources than expected answered, and since sources
  // is at least 1, front() and back() have an element.
  per_source.resize(std::max(per_source.size(), static_cast<size_t>(sources)), 0.0);
  std::sort(per_source.begin(), per_source.end());

  figures.add(case_name, "window", seconds, "s");
  figures.add(case_name, "delivered_rate", total / seconds, "responses/s");
  figures.add(case_name, "delivered_rate_per_source", total / seconds / sources, "responses/s");
  figures.add(case_name, "slowest_source_rate", per_source.front(), "responses/s");
  figures.add(case_name, "fastest_source_rate", per_source.back(), "responses/s");
  if (window.has_newest_only) {
    std::vector<double> newest_only;
    for (const auto& [source, count] : window.newest_only_counts.by_source) {
      newest_only.push_back(static_cast<double>(count) / seconds);
    }
    // Padded for the same reason as above, so a silent device counts as the slowest.
    newest_only.resize(std::max(newest_only.size(), static_cast<size_t>(sources)), 0.0);
    figures.add(case_name, "keep_last_1_rate", static_cast<double>(window.newest_only_counts.total) / seconds,
                "responses/s");
    figures.add(case_name, "keep_last_1_slowest_source_rate", *std::min_element(newest_only.begin(), newest_only.end()),
                "responses/s");
  }
  figures.add(case_name, "not_ok_responses", static_cast<double>(window.counts.not_ok), "responses");
  report_usage(figures, case_name, window, total);
}

void report_usage(Figures& figures, const std::string& case_name, const WindowResult& window, double responses) {
  if (window.seconds <= 0.0) return;
  const double seconds = window.seconds;
  const double bridge_cpu = window.bridge_end.cpu_seconds - window.bridge_start.cpu_seconds;
  const double ours = bridge_cpu + window.devsim_cpu_seconds + window.own_cpu_seconds;
  // The machine's total is CPU time summed over its processors, so 40 s of it in a window of 5 s
  // means 8 processors.
  const double processors = window.machine_total_seconds / seconds;
  // CPU seconds per response, scaled to microseconds: 0.5 s over 10000 responses gives 50 us. Left
  // out without responses, which also avoids dividing by zero.
  if (responses > 0) figures.add(case_name, "bridge_cpu_per_response", bridge_cpu / responses * 1e6, "us");
  figures.add(case_name, "bridge_cpu", bridge_cpu / seconds, "cores");
  if (window.devsim_processes > 0) figures.add(case_name, "devsim_cpu", window.devsim_cpu_seconds / seconds, "cores");
  figures.add(case_name, "subscriber_cpu", window.own_cpu_seconds / seconds, "cores");
  // What the machine was busy with beyond the bridge, devsim and this process. The counters are
  // read at slightly different moments, so the difference can dip below zero and is clamped.
  figures.add(case_name, "other_cpu", std::max(0.0, window.machine_busy_seconds - ours) / seconds, "cores");
  figures.add(case_name, "machine_processors", processors, "cores");
  figures.add(case_name, "bridge_rss_start", static_cast<double>(window.bridge_start.rss_kib), "KiB");
  figures.add(case_name, "bridge_rss_end", static_cast<double>(window.bridge_end.rss_kib), "KiB");
  figures.add(case_name, "bridge_log_rate", static_cast<double>(window.bridge_log_bytes) / seconds, "bytes/s");
  // Written only when the bridge was lost, so the figure's presence is itself the signal.
  if (!window.bridge_survived) figures.add(case_name, "bridge_died", 1, "");
}

}  // namespace bench
