// PVC polling through the bridge: the PVC worker polls devsim motors at a set rate and
// this process, as a control program on the bus, counts the responses in a window after
// a warm-up, twice: with a deep reader history (every response the bridge published)
// and with a keep-last-1 reader (what a reader with the system's own QoS receives). With --record the traffic recorder is on: the items it
// wrote and lost, the bridge's memory over time, the writer thread's CPU time per item
// and the time the stop takes are reported. With --unplugged U the last U motors are
// configured but played by nobody: the bridge's log growth is reported, and with
// --record every failed exchange with them is checked against the log's counts. With
// --metrics-scrape-ms MS the bridge serves its figures for Prometheus and this process
// scrapes them every MS milliseconds for the whole run, as a Prometheus server would.
//
//   bench_pvc_poll [--motors N] [--unplugged U] [--protocol Json|FastBinary] [--freq HZ]
//                  [--devsim-processes K] [--warmup S] [--window S] [--sample-every S]
//                  [--record] [--case NAME] [--out DIR] [--net A.B.C] [--one-reader]
//                  [--security KEYS] [--metrics-scrape-ms MS]
//
// --one-reader leaves the keep-last-1 reader out. With --security KEYS, DDS Security is on
// over shared memory (see use_security in rig.h), with one reader (with Fast DDS 3.1.2, a
// second reader of the topic in the same participant made both fail to decrypt most
// samples: "Error decoding encoded payload"), and the default case name ends in _secure.

#include "args.h"
#include "bus_probe.h"
#include "cpu_usage.h"
#include "figures.h"
#include "metrics_scraper.h"
#include "rig.h"
#include "window.h"

#include "dds/TalvexPubSubTypes.h"
#include "failure_counts.h"
#include "recording/recording_format.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

using namespace bench;

namespace {

// The recorder's figures: what it wrote and lost, against what devsim counted, and its
// cost in memory and CPU time.
void report_recording(Figures& figures, const std::string& case_name, const WindowResult& window,
                      const ProcessUsage& started, const RigStop& stopped, double writer_cpu_seconds, bool unplugged) {
  if (stopped.dumped_items <= 0) return;
  const auto items = static_cast<double>(stopped.dumped_items);
  figures.add(case_name, "dumped_items", items, "items");
  figures.add(case_name, "lost_items", static_cast<double>(stopped.lost_items), "items");
  // Every exchange is a recorded request and, unless it failed, a recorded reply.
  if (!unplugged) {
    figures.add(case_name, "dump_minus_devsim_traffic",
                items - static_cast<double>(stopped.devsim_requests + stopped.devsim_replies), "items");
  }
  figures.add(case_name, "writer_cpu_per_item", writer_cpu_seconds / items * 1e6, "us");
  figures.add(case_name, "bridge_rss_after_start", static_cast<double>(started.rss_kib), "KiB");
  figures.add(case_name, "rss_growth_per_item",
              static_cast<double>(window.bridge_end.rss_kib - started.rss_kib) * 1024.0 / items, "bytes");
  for (const WindowResult::Sample& sample : window.samples) {
    if (sample.elapsed_seconds < 60.0) continue;
    figures.add(case_name, "bridge_rss_after_first_minute", static_cast<double>(sample.rss_kib), "KiB");
    figures.add(case_name, "rss_growth_after_first_minute",
                static_cast<double>(window.bridge_end.rss_kib - sample.rss_kib), "KiB");
    break;
  }
}

// Exchanges with the unplugged motors, as the dump holds them, against the failures the
// log accounts for (printed in full or counted in summary lines).
void report_unplugged(Figures& figures, const std::string& case_name, const std::vector<SimDevice>& unplugged,
                      const RigStop& stopped, const std::string& dump) {
  std::set<std::string> names;
  for (const SimDevice& d : unplugged) names.insert(d.name);
  long failures = 0;
  for (const auto& [device, counts] : test_support::count_failures(stopped.bridge_lines)) {
    if (names.count(device) > 0) failures += counts.no_response;
  }
  figures.add(case_name, "failures_in_log", static_cast<double>(failures), "exchanges");
  std::ifstream in(dump, std::ios::binary);
  const Recording recording = read_recording(std::string(std::istreambuf_iterator<char>(in), {}));
  if (recording.ending == Recording::Ending::Unreadable) return;
  long exchanges = 0;
  for (const RecordedItem& item : recording.items) {
    const size_t at = item.tag.rfind("@request");
    if (at != std::string::npos && names.count(item.tag.substr(0, at)) > 0) ++exchanges;
  }
  figures.add(case_name, "exchanges_with_unplugged", static_cast<double>(exchanges), "exchanges");
  figures.add(case_name, "failures_not_in_log", static_cast<double>(exchanges - failures), "exchanges");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  keep_dds_in_shared_memory();
  const Args args(argc, argv);
  const int motors = static_cast<int>(args.number("--motors", 8));
  const int unplugged = std::min(motors, static_cast<int>(args.number("--unplugged", 0)));
  const std::string protocol = args.text("--protocol", "Json");
  const int freq = static_cast<int>(args.number("--freq", 1000));
  const bool record = args.flag("--record");
  const std::string keys = args.text("--security", "");
  const std::string bridge_profile = keys.empty() ? "" : use_security(keys, false);
  if (!keys.empty() && bridge_profile.empty()) return 1;
  const std::string case_name = args.text(
      "--case", "pvc_" + protocol + "_" + std::to_string(motors) + (keys.empty() ? "" : "_secure"));
  Figures figures(args.text("--out", "bench-data"), "pvc_poll");

  RigConfig config;
  config.devices = sim_motors(motors, args.text("--net", "127.9.2"));
  config.unplugged.assign(config.devices.end() - unplugged, config.devices.end());
  config.devices.resize(static_cast<size_t>(motors - unplugged));
  config.devsim_processes = static_cast<int>(args.number("--devsim-processes", 1));
  config.topic_prefix = unique_prefix("benchpvc");
  config.folder = figures.path(case_name);
  config.record = record;
  config.keep_dump = record && unplugged > 0;
  config.bridge_profile = bridge_profile;
  const int scrape_ms = static_cast<int>(args.number("--metrics-scrape-ms", 0));
  // A port of its own: the benchmarks run in the host's network.
  const int metrics_port = 19467;
  if (scrape_ms > 0) {
    config.metrics["enabled"] = true;
    config.metrics["listen_address"] = "127.0.0.1:" + std::to_string(metrics_port);
  }
  Json::Value worker;
  worker["name"] = "PVCStateWorker";
  worker["topic"] = "pvc_state";
  worker["protocol"] = protocol;
  worker["request_freq"] = freq;
  config.workers.append(worker);

  WindowSettings settings;
  settings.warmup_seconds = args.number("--warmup", 2);
  settings.seconds = args.number("--window", 5);
  settings.sample_every_seconds = args.number("--sample-every", 0);
  if (settings.sample_every_seconds > 0) settings.series_path = figures.path(case_name + ".series");

  using PvcProbe = BusProbe<Talvex::PVCStateRequestPubSubType, Talvex::PVCStateResponsePubSubType>;
  Bus bus({endpoint<PvcProbe>(config.topic_prefix + "pvc_state", keys.empty() && !args.flag("--one-reader"))});
  Rig rig(config);
  if (!start_on_bus(rig, bus)) return 1;
  std::unique_ptr<MetricsScraper> scraper;
  if (scrape_ms > 0) scraper = std::make_unique<MetricsScraper>(metrics_port, std::chrono::milliseconds(scrape_ms));
  const ProcessUsage started = rig.bridge_usage_at_start();
  printf("pvc_poll: %s: %d motors (%d unplugged), %s, request_freq %d, %d devsim process(es), recorder %s, "
         "window %.0f s\n",
         case_name.c_str(), motors, unplugged, protocol.c_str(), freq, config.devsim_processes, record ? "on" : "off",
         settings.seconds);
  auto& probe = bus.get<PvcProbe>();
  const WindowResult window = measure_window(rig, probe, settings, probe.newest_only());
  const double writer_cpu = thread_cpu_seconds(rig.bridge_pid(), "dump writer");
  if (scraper) scraper->stop();
  const RigStop stopped = rig.stop();

  report_window(figures, case_name, window, motors);
  figures.add(case_name, "motors", motors, "");
  figures.add(case_name, "unplugged", unplugged, "");
  figures.add(case_name, "devsim_processes", config.devsim_processes, "");
  figures.add(case_name, "failed_exchanges_whole_run", static_cast<double>(stopped.failed_exchanges), "exchanges");
  figures.add(case_name, "bridge_exit_status", stopped.bridge_status, "");
  figures.add(case_name, "bridge_stop_time", stopped.bridge_stop_seconds, "s");
  if (scraper) {
    figures.add(case_name, "metrics_scrape_every", scrape_ms, "ms");
    figures.add(case_name, "metrics_scrapes", static_cast<double>(scraper->scrapes()), "");
    figures.add(case_name, "metrics_scrapes_failed", static_cast<double>(scraper->failed()), "");
    figures.add(case_name, "metrics_bytes_per_scrape",
                scraper->scrapes() > 0 ? static_cast<double>(scraper->bytes()) / static_cast<double>(scraper->scrapes())
                                       : 0.0,
                "B");
  }
  if (record) report_recording(figures, case_name, window, started, stopped, writer_cpu, unplugged > 0);
  if (unplugged > 0) {
    if (record) report_unplugged(figures, case_name, config.unplugged, stopped, rig.dump_path());
    std::remove(rig.dump_path().c_str());
  }
  // A bridge that did not stop in order is in the figures; the window's figures stand.
  return window.bridge_survived ? 0 : 1;
}
