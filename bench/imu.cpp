// The IMU end to end: imusim streams frames on a pseudo-terminal, the bridge runs in
// IMU mode with an IMU device on it and the IMU worker. First the latency of a bus
// request to its IMU response (with polling slowed to once a second), then the rate of
// polled responses delivered on the bus at each of the given polling rates, then the
// age of the frame in each polled response at each of the age rates: imusim notes when
// every frame reached the terminal, so a frame is dated by its system_time_ms.
//
//   bench_imu [--frame-rate HZ] [--sleep-us US] [--iterations N] [--warmup N]
//             [--seconds S] [--freqs HZ,HZ,...] [--poll-warmup S] [--window S]
//             [--age-freqs HZ,HZ,...] [--age-window S] [--out DIR]

#include "args.h"
#include "bus_probe.h"
#include "figures.h"
#include "frame_ages.h"
#include "latencies.h"
#include "rig.h"
#include "round_trips.h"
#include "window.h"

#include "dds/TalvexPubSubTypes.h"

#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

using namespace bench;
using namespace std::chrono_literals;

namespace {

using ImuProbe = BusProbe<Talvex::IMUStateRequestPubSubType, Talvex::IMUStateResponsePubSubType>;

constexpr const char* kImuName = "IMU_1";

struct ImuBench {
  Figures& figures;
  std::string port;
  int sleep_us;
  std::string topic_prefix;

  RigConfig rig_config(int request_freq, const std::string& folder) const {
    RigConfig config;
    Json::Value& imu = config.other_devices[kImuName];
    imu["type"] = "IMU";
    imu["serial_port"] = port;
    imu["baud_rate"] = 921600;
    imu["sleep_microseconds"] = sleep_us;
    Json::Value worker;
    worker["name"] = "IMUStateWorker";
    worker["topic"] = "imu_state";
    worker["request_freq"] = request_freq;
    config.workers.append(worker);
    config.topic_prefix = topic_prefix;
    config.folder = figures.path(folder);
    config.bridge_args = {"use_imu"};
    return config;
  }
};

// The polled responses of one age window, dated once imusim has written its log.
struct AgeWindow {
  std::string case_name;
  int request_freq;
  std::vector<ImuProbe::Kept> responses;
};

void report_ages(Figures& figures, const AgeWindow& window, const FrameAges& ages) {
  Latencies age;
  long not_ok = 0;
  for (const ImuProbe::Kept& kept : window.responses) {
    const Talvex::IMUStateResponse& response = kept.response;
    if (response.status != "OK") {
      ++not_ok;
      continue;
    }
    const double us = ages.age_us(response.system_time_ms, static_cast<std::int64_t>(response.timestamp));
    if (us < 0) {
      age.miss();
    } else {
      age.add(us);
    }
  }
  figures.add(window.case_name, "request_freq", window.request_freq, "Hz");
  figures.add(window.case_name, "median", age.percentile(0.5) / 1000.0, "ms");
  figures.add(window.case_name, "p90", age.percentile(0.9) / 1000.0, "ms");
  figures.add(window.case_name, "p99", age.percentile(0.99) / 1000.0, "ms");
  figures.add(window.case_name, "max", age.percentile(1.0) / 1000.0, "ms");
  figures.add(window.case_name, "samples", static_cast<double>(age.count()), "responses");
  figures.add(window.case_name, "undated", age.missed(), "responses");
  figures.add(window.case_name, "not_ok_responses", static_cast<double>(not_ok), "responses");
  age.write(figures.path(window.case_name + ".samples"));
}

std::vector<int> rates(const std::string& list) {
  std::vector<int> values;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoi(item));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  keep_dds_in_shared_memory();
  const Args args(argc, argv);
  Figures figures(args.text("--out", "bench-data"), "imu");
  const std::string frame_rate = args.text("--frame-rate", "1000");

  // Frames numbered from 0, so that system_time_ms is the index in the write log.
  const std::string write_times = figures.path("imusim_write_times.txt");
  test_support::ProcessOptions sim_options;
  sim_options.args = {"--rate", frame_rate, "--system-time", "0", "--write-times", write_times};
  test_support::ChildProcess imusim(test_support::built_program("tools/imusim/imusim"), sim_options);
  if (!imusim.wait_for_line("imusim: port ", 10s)) {
    printf("imu: imusim did not start\n");
    return 1;
  }
  std::string port;
  for (const std::string& line : imusim.lines()) {
    if (line.rfind("imusim: port ", 0) == 0) port = line.substr(13);
  }
  const ImuBench bench{figures, port, static_cast<int>(args.number("--sleep-us", 500)), unique_prefix("benchimu")};
  printf("imu: frames on %s\n", port.c_str());
  figures.add("imu_setup", "frame_rate", std::stod(frame_rate), "Hz");
  figures.add("imu_setup", "sleep_microseconds", bench.sleep_us, "us");

  Bus bus({endpoint<ImuProbe>(bench.topic_prefix + "imu_state")});
  int status = 0;
  {
    Rig rig(bench.rig_config(1, "imu_latency"));
    if (!start_on_bus(rig, bus)) return 1;
    auto& probe = bus.get<ImuProbe>();
    RoundTripSettings settings;
    settings.iterations = static_cast<int>(args.number("--iterations", 2000));
    settings.warmup = static_cast<int>(args.number("--warmup", 100));
    settings.seconds = args.number("--seconds", 60);
    Talvex::IMUStateRequest request;
    request.target = kImuName;
    std::vector<RoundTripKind> kinds = {{"imu_bus_round_trip", [&] { return probe.round_trip(request, 1000ms); }, {}}};
    probe.start_counting();
    measure_round_trips(kinds, settings);
    const long not_ok = probe.counts().not_ok;
    if (rig.stop().bridge_status != 0) status = 1;
    report_latencies(figures, kinds[0].name, kinds[0].latencies);
    figures.add(kinds[0].name, "not_ok_responses", static_cast<double>(not_ok), "responses");
  }
  for (int freq : rates(args.text("--freqs", "100,1000"))) {
    const std::string case_name = "imu_poll_" + std::to_string(freq);
    Rig rig(bench.rig_config(freq, case_name));
    if (!start_on_bus(rig, bus)) return 1;
    WindowSettings settings;
    settings.warmup_seconds = args.number("--poll-warmup", 2);
    settings.seconds = args.number("--window", 5);
    const WindowResult window = measure_window(rig, bus.get<ImuProbe>(), settings);
    if (rig.stop().bridge_status != 0) status = 1;
    report_window(figures, case_name, window, 1);
    figures.add(case_name, "request_freq", freq, "Hz");
  }
  std::vector<AgeWindow> age_windows;
  for (int freq : rates(args.text("--age-freqs", "5,200"))) {
    AgeWindow window{"imu_age_" + std::to_string(freq), freq, {}};
    Rig rig(bench.rig_config(freq, window.case_name));
    if (!start_on_bus(rig, bus)) return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(args.number("--poll-warmup", 2)));
    bus.get<ImuProbe>().start_keeping();
    std::this_thread::sleep_for(std::chrono::duration<double>(args.number("--age-window", 20)));
    window.responses = bus.get<ImuProbe>().kept();
    if (rig.stop().bridge_status != 0) status = 1;
    age_windows.push_back(std::move(window));
  }
  imusim.send_signal(SIGINT);
  imusim.wait_exit(10s);
  FrameAges ages;
  if (!age_windows.empty() && !ages.load(write_times)) {
    printf("imu: no frame write times in %s\n", write_times.c_str());
    return 1;
  }
  for (const AgeWindow& window : age_windows) report_ages(figures, window, ages);
  return status;
}
