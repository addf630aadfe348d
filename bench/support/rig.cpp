/*
 * Sets up and tears down a complete bench: simulated devices in devsim processes, and a bridge
 * process configured to talk to them. The free functions choose the DDS transport, security
 * profile and scheduling beforehand, partly through environment variables of this process.
 * Rig::start() launches the devsims, writes the bridge's configuration and waits for the bridge to
 * report that it runs. Rig::stop() interrupts the bridge first and the devsims after it, and
 * gathers its result from what they printed.
 */
#include "rig.h"

#include "failure_counts.h"
#include "loopback_profiles.h"
#include "dds/security_files.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace bench {

using test_support::ChildProcess;
using test_support::ProcessOptions;
using test_support::built_program;
using namespace std::chrono_literals;

namespace {

// Recording a long run at a high rate leaves millions of items to write at the stop.
constexpr auto kBridgeStopTimeout = 20s;
constexpr auto kRecordingBridgeStopTimeout = 300s;
// The real-time drop-in's priority.
constexpr int kRealtimePriority = 40;
constexpr const char* kChrt = "/usr/bin/chrt";

// Reads the number behind the first occurrence of `key`, or 0 when the key is absent: "Dump 42
// items" with "Dump " gives 42.
long number_after(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? 0 : std::atol(line.c_str() + at + key.size());
}

}  // namespace

// Replaces a value already set. Fast DDS reads the variable when a participant is created, so this
// has to come before that.
void keep_dds_in_shared_memory() { setenv("FASTDDS_BUILTIN_TRANSPORTS", "SHM", 1); }

bool use_loopback_udp() {
  const std::string profile = test_support::test_profile("fastdds_loopback_udp.xml");
  const std::string problem = test_support::fastdds_profile_leaves_loopback(profile);
  if (!problem.empty()) {
    printf("bench: not running DDS over UDP with %s: %s\n", profile.c_str(), problem.c_str());
    return false;
  }
  // Participants that take no profile keep to shared memory.
  keep_dds_in_shared_memory();
  setenv("FASTDDS_DEFAULT_PROFILES_FILE", profile.c_str(), 1);
  return true;
}

// Checks both profiles before changing anything, then makes the controller's the default of this
// process. Returns the bridge's profile path for the caller to pass on, or an empty string after
// printing why not.
std::string use_security(const std::string& keys, bool loopback_udp) {
  const std::string bridge = keys + "/bridge/profile.xml";
  const std::string controller = keys + "/controller/profile.xml";
  for (const std::string& profile : {bridge, controller}) {
    std::string problem;
    if (loopback_udp) {
      problem = test_support::fastdds_profile_leaves_loopback(profile);
    } else {
      std::ifstream in(profile);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.empty()) problem = "cannot read it";
      // "ocator" matches both "Locator" and "locator".
      if (text.find("Transports") != std::string::npos || text.find("ocator") != std::string::npos) {
        problem = "it sets a transport (make shared-memory keys with make-keys.sh --bus any)";
      }
    }
    if (!problem.empty()) {
      printf("bench: not running with %s: %s\n", profile.c_str(), problem.c_str());
      return "";
    }
  }
  setenv("FASTDDS_DEFAULT_PROFILES_FILE", controller.c_str(), 1);
  const std::string problem = orvek::dds::default_participant_security_problem();
  if (!problem.empty()) {
    printf("bench: %s\n", problem.c_str());
    return "";
  }
  return bridge;
}

bool realtime_permitted() {
  // Rig::start() launches a real-time bridge through chrt, so the permission alone is not enough.
  if (access(kChrt, X_OK) != 0) return false;
  // Tried on a thread of its own, which ends at once.
  bool permitted = false;
  // A separate thread keeps the caller's own scheduling unchanged when the attempt succeeds.
  std::thread probe([&permitted] {
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  // The join also makes `permitted` final before it is read.
  probe.join();
  return permitted;
}

// The PID keeps the topics of benchmarks running at the same time apart.
std::string unique_prefix(const std::string& name) { return name + std::to_string(getpid()) + "/"; }

// Names and the last address part both count from 1: two motors are Joint_1 at net.1 and Joint_2
// at net.2.
std::vector<SimDevice> sim_motors(int count, const std::string& net) {
  std::vector<SimDevice> motors;
  for (int i = 1; i <= count; ++i) motors.push_back({"Joint_" + std::to_string(i), "MotorV2", net + "." + std::to_string(i)});
  return motors;
}

Rig::Rig(RigConfig config) : config_(std::move(config)) {}

Rig::~Rig() {
  // After an explicit stop() both are empty and nothing is done; otherwise the children are ended
  // here and the result is dropped.
  if (bridge_ || !devsims_.empty()) stop();
}

// On false, the processes already launched stay up until stop() or the destructor ends them.
bool Rig::start() {
  mkdir(config_.folder.c_str(), 0755);
  // The bridge runs in the folder, so its paths must not be relative to ours.
  char absolute[PATH_MAX];
  // If the path cannot be resolved, the folder is used as given.
  if (realpath(config_.folder.c_str(), absolute) != nullptr) config_.folder = absolute;
  const size_t processes = static_cast<size_t>(std::max(1, config_.devsim_processes));
  // No more shares than devices, and at least one so that the modulo below has a divisor. Five
  // devices over two processes are dealt out as 1, 3, 5 and 2, 4.
  std::vector<std::vector<SimDevice>> shares(std::min(processes, std::max<size_t>(1, config_.devices.size())));
  for (size_t i = 0; i < config_.devices.size(); ++i) shares[i % shares.size()].push_back(config_.devices[i]);
  for (const auto& share : shares) {
    if (!share.empty() && !start_devsim(share)) return false;
  }

  // The devsims have reported ready by now, so the bridge finds its devices answering from its
  // first request.
  const std::string path = config_.folder + "/bridge_config.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the bridge is launched.
  std::ofstream(path) << bridge_config().toStyledString();
  ProcessOptions options;
  // BENCH_BRIDGE names another bridge binary to measure (an earlier build, for a
  // before-and-after comparison in one run).
  const char* other_bridge = std::getenv("BENCH_BRIDGE");
  std::string program = other_bridge && *other_bridge ? other_bridge : built_program("Bridge/src/bridge");
  if (config_.bridge_realtime) {
    // chrt sets the policy and runs the bridge in its place: the PID stays the bridge's.
    options.args = {"-f", std::to_string(kRealtimePriority), program};
    options.env["BRIDGE_LOCK_MEMORY"] = "1";
    program = kChrt;
  }
  // Appended after the program's name in the chrt case, so that they reach the bridge and are not
  // taken as chrt's options.
  options.args.insert(options.args.end(), config_.bridge_args.begin(), config_.bridge_args.end());
  options.env["BRIDGE_CONFIG_FILE"] = path;
  if (!config_.bridge_profile.empty()) options.env["FASTDDS_DEFAULT_PROFILES_FILE"] = config_.bridge_profile;
  options.working_directory = config_.folder;
  options.merge_stderr = true;
  bridge_ = std::make_unique<ChildProcess>(program, options);
  if (!bridge_->wait_for_line("Application has running...", 30s)) {
    print_lines("bridge", *bridge_);
    return false;
  }
  // Taken once the bridge is up, so this reading already contains the CPU time its start-up cost.
  bridge_usage_at_start_ = process_usage(bridge_->pid());
  return true;
}

bool Rig::start_devsim(const std::vector<SimDevice>& devices) {
  ProcessOptions options;
  for (const SimDevice& d : devices) {
    options.args.push_back("--device");
    options.args.push_back(d.name + "=" + d.type + "@" + d.ip);
  }
  options.merge_stderr = true;
  devsims_.push_back(std::make_unique<ChildProcess>(built_program("tools/devsim/devsim"), options));
  // devsim prints one ready line per device, so as many lines as devices are awaited.
  const bool ready = devsims_.back()->wait_for_lines(
      [](const std::string& line) { return line.rfind("devsim: ready ", 0) == 0; }, devices.size(), 10s);
  if (!ready) print_lines("devsim", *devsims_.back());
  return ready;
}

Json::Value Rig::bridge_config() const {
  Json::Value config;
  config["topic_prefix"] = config_.topic_prefix;
  Json::Value& devices = config["devices"];
  // Makes "devices" an empty object, not null, when no device is listed.
  devices = Json::Value(Json::objectValue);
  // The bridge is told of all three lists, but start() launches devsims for the first alone.
  for (const auto* list : {&config_.devices, &config_.unplugged, &config_.played_here}) {
    for (const SimDevice& d : *list) {
      devices[d.name]["type"] = d.type;
      devices[d.name]["ip"] = d.ip;
    }
  }
  // Copied last, so an entry here replaces a listed device of the same name.
  for (const std::string& name : config_.other_devices.getMemberNames()) devices[name] = config_.other_devices[name];
  config["workers"] = config_.workers;
  if (config_.record) config["recorder_dump_path"] = dump_path();
  if (!config_.data_representation.empty()) config["data_representation"] = config_.data_representation;
  if (!config_.metrics.isNull()) config["metrics"] = config_.metrics;
  return config;
}

bool Rig::bridge_running() { return bridge_ && bridge_->running(); }

pid_t Rig::bridge_pid() const { return bridge_ ? bridge_->pid() : -1; }

size_t Rig::bridge_output_bytes() const {
  size_t bytes = 0;
  if (bridge_) {
    // The extra 1 stands for the line break, which the stored lines do not hold.
    for (const std::string& line : bridge_->lines()) bytes += line.size() + 1;
  }
  return bytes;
}

std::vector<pid_t> Rig::devsim_pids() const {
  std::vector<pid_t> pids;
  for (const auto& devsim : devsims_) pids.push_back(devsim->pid());
  return pids;
}

// The bridge goes first, so that its devices still answer while it shuts down. A second call finds
// nothing to stop and returns a default result.
RigStop Rig::stop() {
  RigStop result;
  if (bridge_) {
    const auto signalled = std::chrono::steady_clock::now();
    bridge_->send_signal(SIGINT);
    result.bridge_status = bridge_->wait_exit(config_.record ? kRecordingBridgeStopTimeout : kBridgeStopTimeout);
    // Covers the whole time from the signal to the end of the wait, including the writing of a
    // recording.
    result.bridge_stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    result.bridge_lines = bridge_->lines();
    for (const std::string& line : result.bridge_lines) {
      if (line.find(" items in JsonRecorder.") != std::string::npos) result.dumped_items = number_after(line, "Dump ");
      if (line.rfind("Lost ", 0) == 0 && line.find(" recorder items") != std::string::npos) {
        result.lost_items = number_after(line, "Lost ");
      }
    }
    // Failures are printed in full once and then counted in summary lines.
    for (const auto& [device, counts] : test_support::count_failures(result.bridge_lines)) {
      result.failed_exchanges += counts.no_response;
    }
    if (result.bridge_status != 0) {
      printf("bridge: exit status %d, %.1f s after SIGINT\n", result.bridge_status, result.bridge_stop_seconds);
      print_lines("bridge", *bridge_);
    }
    // Only after its lines have been copied and, on a bad exit status, printed.
    bridge_.reset();
    // The figures need only the item count; the dump itself can be large.
    if (config_.record && !config_.keep_dump) std::remove(dump_path().c_str());
  }
  for (auto& devsim : devsims_) {
    devsim->send_signal(SIGINT);
    devsim->wait_exit(10s);
    // "devsim: counts NAME requests=R replies=S ..."
    for (const std::string& line : devsim->lines()) {
      if (line.rfind("devsim: counts ", 0) != 0) continue;
      // Finds the total because that field stands directly after the name, ahead of
      // "json_requests=", which contains the same text.
      result.devsim_requests += number_after(line, "requests=");
      result.devsim_replies += number_after(line, "replies=");
      // 15 is the length of "devsim: counts ". For Joint_1 the next blank is at 22, and 22 - 15
      // gives the name's 7 characters.
      const std::string name = line.substr(15, line.find(' ', 15) - 15);
      result.devsim_json_requests[name] = number_after(line, "json_requests=");
    }
  }
  devsims_.clear();
  return result;
}

void Rig::print_lines(const char* program, const ChildProcess& process) {
  const auto lines = process.lines();
  printf("%s printed %zu lines; the last ones:\n", program, lines.size());
  // Of 50 lines, printing begins at index 30. The size is compared first because the unsigned
  // subtraction would wrap for fewer than 20.
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) printf("  %s\n", lines[i].c_str());
}

}  // namespace bench
