// One simulated motor asked three ways, in turn, in one run: a SystemStateRequest
// through the bridge on the bus; the same device document straight to devsim over UDP;
// and a bare DDS request/response with an echo process that has no device behind it.
//
//   bench_roundtrip [--iterations N] [--warmup N] [--seconds S] [--out DIR] [--net A.B.C]
//                   [--transport shm|udp] [--data-representation XCDR1|XCDR2] [--security KEYS]
//
// The bus runs in shared memory (default) or over UDP on the loopback interface; every
// DDS writer of the run, the bridge's included, writes the encoding given (XCDR1). Cases
// other than shared memory with XCDR1 carry the suffix _<transport>_<encoding>. With
// --security, DDS Security is on (see use_security in rig.h; the echo takes the bridge's
// keys) and the cases carry the suffix _secure.

#include "args.h"
#include "bus_probe.h"
#include "figures.h"
#include "rig.h"
#include "round_trips.h"

#include "base/json.h"
#include "dds/TalvexPubSubTypes.h"
#include "dds/data_representation.h"
#include "devices/udp.h"
#include "engine/message_mapping.h"
#include "engine/workers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>

using namespace bench;
using namespace std::chrono_literals;

namespace {

using SystemStateProbe = BusProbe<Talvex::SystemStateRequestPubSubType, Talvex::SystemStateResponsePubSubType>;

constexpr unsigned short kJsonPort = 2333;
// Longer than the bridge's 10 ms, so that a slow answer is measured rather than lost.
constexpr int kUdpTimeoutUs = 200000;
constexpr auto kBusTimeout = 1000ms;

// The document the bridge sends for a SystemStateRequest.
std::string device_document(const Talvex::SystemStateRequest& request) {
  using Mapping = worker_mapping::SystemState;
  return Json::write_compact(request_document(Mapping::method, Mapping::path, request, Mapping::request_fields));
}

double timed_udp_exchange(orvek::udp::Client& client, const std::string& document) {
  char reply[1024];
  const auto start = std::chrono::steady_clock::now();
  const int size = client.sendrecv(document.data(), document.size(), reply, sizeof reply);
  const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return size > 0 ? took : -1.0;
}

// "" for the reference run (shared memory, XCDR1), else "_udp_xcdr2" and the like.
std::string case_suffix(const std::string& transport, std::string representation) {
  if (transport == "shm" && representation == orvek::dds::kDefaultDataRepresentation) return "";
  std::transform(representation.begin(), representation.end(), representation.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "_" + transport + "_" + representation;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  keep_dds_in_shared_memory();
  const Args args(argc, argv);
  const std::string transport = args.text("--transport", "shm");
  const std::string representation_name =
      args.text("--data-representation", orvek::dds::kDefaultDataRepresentation);
  const auto representation = orvek::dds::data_representation_by_name(representation_name);
  if ((transport != "shm" && transport != "udp") || !representation) {
    printf("roundtrip: --transport shm|udp, --data-representation %s\n",
           orvek::dds::data_representation_choices().c_str());
    return 2;
  }
  if (transport == "udp" && !use_loopback_udp()) return 1;
  const std::string keys = args.text("--security", "");
  const std::string bridge_profile = keys.empty() ? "" : use_security(keys, transport == "udp");
  if (!keys.empty() && bridge_profile.empty()) return 1;
  const std::string suffix = case_suffix(transport, representation_name) + (keys.empty() ? "" : "_secure");
  RoundTripSettings settings;
  settings.iterations = static_cast<int>(args.number("--iterations", 5000));
  settings.warmup = static_cast<int>(args.number("--warmup", 200));
  settings.seconds = args.number("--seconds", 120);
  Figures figures(args.text("--out", "bench-data"), "roundtrip");

  RigConfig config;
  config.devices = sim_motors(1, args.text("--net", "127.9.1"));
  config.topic_prefix = unique_prefix("benchrt");
  config.folder = figures.path("roundtrip" + suffix);
  config.data_representation = representation_name;
  config.bridge_profile = bridge_profile;
  Json::Value worker;
  worker["name"] = "SystemStateWorker";
  worker["topic"] = "system_state";
  config.workers.append(worker);

  test_support::ProcessOptions echo_options;
  echo_options.args = {config.topic_prefix + "echo", "3600", representation_name};
  if (!bridge_profile.empty()) echo_options.env["FASTDDS_DEFAULT_PROFILES_FILE"] = bridge_profile;
  test_support::ChildProcess echo(test_support::built_program("bench/bench_dds_echo"), echo_options);
  if (!echo.wait_for_line("dds_echo: ready", 30s)) {
    printf("roundtrip: the echo did not start\n");
    return 1;
  }
  Rig rig(config);
  Bus bus({endpoint<SystemStateProbe>(config.topic_prefix + "system_state"),
           endpoint<SystemStateProbe>(config.topic_prefix + "echo")},
          *representation);
  if (!start_on_bus(rig, bus)) return 1;
  auto& bridge_probe = bus.get<SystemStateProbe>(0);
  auto& echo_probe = bus.get<SystemStateProbe>(1);
  const SimDevice& motor = config.devices.front();
  const auto udp = orvek::udp::create_client(motor.ip, kJsonPort, kUdpTimeoutUs);
  if (!udp) return 1;

  Talvex::SystemStateRequest request;
  request.target = motor.name;
  const std::string document = device_document(request);
  std::vector<RoundTripKind> kinds = {
      {"bus_via_bridge" + suffix, [&] { return bridge_probe.round_trip(request, kBusTimeout); }, {}},
      {"udp_to_devsim" + suffix, [&] { return timed_udp_exchange(*udp, document); }, {}},
      {"dds_echo" + suffix, [&] { return echo_probe.round_trip(request, kBusTimeout); }, {}},
  };
  printf("roundtrip: %s, document %s, DDS over %s in %s%s, %d rounds after %d warm-up rounds\n", motor.name.c_str(),
         document.c_str(), transport == "udp" ? "UDP on loopback" : "shared memory", representation_name.c_str(),
         keys.empty() ? "" : " with DDS Security", settings.iterations, settings.warmup);
  const int rounds = measure_round_trips(kinds, settings);

  echo.send_signal(SIGINT);
  echo.wait_exit(10s);
  rig.stop();

  figures.add("rounds" + suffix, "count", rounds, "");
  for (const RoundTripKind& kind : kinds) report_latencies(figures, kind.name, kind.latencies);
  const Latencies& bridge = kinds[0].latencies;
  const Latencies& udp_only = kinds[1].latencies;
  const Latencies& dds_only = kinds[2].latencies;
  for (const auto& [name, p] : {std::pair<const char*, double>{"median", 0.5}, {"p99", 0.99}}) {
    const std::string metric = name;
    figures.add("ratio" + suffix, "bridge_over_udp_" + metric, bridge.percentile(p) / udp_only.percentile(p), "x");
    figures.add("ratio" + suffix, "bridge_over_dds_" + metric, bridge.percentile(p) / dds_only.percentile(p), "x");
    figures.add("ratio" + suffix, "bridge_over_udp_plus_dds_" + metric,
                bridge.percentile(p) / (udp_only.percentile(p) + dds_only.percentile(p)), "x");
  }
  return 0;
}
