// PVC polling through the bridge: the PVC worker polls devsim motors at a set rate and
// this process, as a control program on the bus, counts the responses it receives in
// a window after a warm-up. With --record the traffic recorder is on, and the bridge's
// memory growth per recorded item is reported.
//
//   bench_pvc_poll [--motors N] [--protocol Json|FastBinary] [--freq HZ]
//                  [--devsim-processes K] [--warmup S] [--window S] [--sample-every S]
//                  [--record] [--case NAME] [--out DIR] [--net A.B.C]

#include "args.h"
#include "bus_probe.h"
#include "cpu_usage.h"
#include "figures.h"
#include "rig.h"
#include "window.h"

#include "dds/TalvexPubSubTypes.h"

#include <cstdio>

using namespace bench;

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  keep_dds_in_shared_memory();
  const Args args(argc, argv);
  const int motors = static_cast<int>(args.number("--motors", 8));
  const std::string protocol = args.text("--protocol", "Json");
  const int freq = static_cast<int>(args.number("--freq", 1000));
  const bool record = args.flag("--record");
  const std::string case_name = args.text("--case", "pvc_" + protocol + "_" + std::to_string(motors));
  Figures figures(args.text("--out", "bench-data"), "pvc_poll");

  RigConfig config;
  config.devices = sim_motors(motors, args.text("--net", "127.9.2"));
  config.devsim_processes = static_cast<int>(args.number("--devsim-processes", 1));
  config.topic_prefix = unique_prefix("benchpvc");
  config.folder = figures.path(case_name);
  config.record = record;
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

  Bus<BusProbe<Talvex::PVCStateRequestPubSubType, Talvex::PVCStateResponsePubSubType>> bus(
      {config.topic_prefix + "pvc_state"});
  Rig rig(config);
  if (!start_on_bus(rig, bus)) return 1;
  const ProcessUsage started = rig.bridge_usage_at_start();
  printf("pvc_poll: %s: %d motors, %s, request_freq %d, %d devsim process(es), recorder %s, window %.0f s\n",
         case_name.c_str(), motors, protocol.c_str(), freq, config.devsim_processes, record ? "on" : "off",
         settings.seconds);
  const WindowResult window = measure_window(rig, bus.probe(), settings);
  const RigStop stopped = rig.stop();

  report_window(figures, case_name, window, motors);
  figures.add(case_name, "motors", motors, "");
  figures.add(case_name, "devsim_processes", config.devsim_processes, "");
  figures.add(case_name, "failed_exchanges_whole_run", static_cast<double>(stopped.failed_exchanges), "exchanges");
  figures.add(case_name, "bridge_exit_status", stopped.bridge_status, "");
  figures.add(case_name, "bridge_stop_time", stopped.bridge_stop_seconds, "s");
  if (record && stopped.dumped_items > 0) {
    const double growth_bytes = static_cast<double>(window.bridge_end.rss_kib - started.rss_kib) * 1024.0;
    figures.add(case_name, "bridge_rss_after_start", static_cast<double>(started.rss_kib), "KiB");
    figures.add(case_name, "dumped_items", static_cast<double>(stopped.dumped_items), "items");
    figures.add(case_name, "rss_growth_per_item", growth_bytes / static_cast<double>(stopped.dumped_items), "bytes");
  }
  // A bridge that did not stop in order is in the figures; the window's figures stand.
  return window.bridge_survived ? 0 : 1;
}
