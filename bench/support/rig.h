#pragma once
// A simulated robot under the bridge: devsim processes playing UDP devices and the
// bridge binary on a configuration built from the benchmark's settings. Every
// process is stopped by its PID.

#include "cpu_usage.h"
#include "process.h"

#include <json/json.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Keeps DDS discovery and data in shared memory, for this process and its children.
void keep_dds_in_shared_memory();

// Moves DDS discovery and data to UDP on the loopback interface, for this process and
// its children, through the tests' loopback profile; false, after printing why, when the
// profile would let a packet leave loopback.
bool use_loopback_udp();

// DDS Security for the run, from KEYS, a folder holding the participants "bridge" and
// "controller" as make-keys.sh --install leaves them: from now on this process and its
// children take the controller's profile; the bridge's profile is returned for the
// bridge and its stand-ins. Empty, after printing why, when a profile could take a packet
// off loopback (with `loopback_udp`), sets a transport at all (without it: shared memory
// stays FASTDDS_BUILTIN_TRANSPORTS's), or cannot start security.
std::string use_security(const std::string& keys, bool loopback_udp);

// Whether this process may run threads with SCHED_FIFO (as Rig's bridge_realtime needs).
bool realtime_permitted();

// A topic prefix of its own for this process's run.
std::string unique_prefix(const std::string& name);

struct SimDevice {
  std::string name;
  std::string type;  // "MotorV2" or "Encoder"
  std::string ip;
};

// Motors "Joint_1" .. "Joint_<count>" on <net>.1 .. <net>.<count> (count up to 254).
std::vector<SimDevice> sim_motors(int count, const std::string& net);

struct RigConfig {
  std::vector<SimDevice> devices;   // played by devsim
  std::vector<SimDevice> unplugged;  // configured, played by nobody
  std::vector<SimDevice> played_here;  // configured, played by the benchmark process itself
  int devsim_processes = 1;         // the devices are dealt out between them
  Json::Value other_devices;        // further "devices" entries (an IMU)
  Json::Value workers;              // the "workers" array
  std::string topic_prefix;
  std::string folder;               // holds the configuration and the dump
  bool record = false;              // traffic recorder on
  bool keep_dump = false;           // the dump stays after the stop (it can be large)
  std::string data_representation;  // the bridge's "data_representation"; empty: absent
  std::string bridge_profile;       // the bridge's FASTDDS_DEFAULT_PROFILES_FILE; empty: as ours
  Json::Value metrics;              // the bridge's "metrics"; null: absent
  std::vector<std::string> bridge_args;
  // The bridge as the real-time drop-in runs it: every thread SCHED_FIFO priority 40
  // (chrt), its memory locked (BRIDGE_LOCK_MEMORY=1). Needs the right to (root).
  bool bridge_realtime = false;
};

struct RigStop {
  int bridge_status = -1;      // -1: killed after the stop time-out, or died of a signal
  double bridge_stop_seconds = 0.0;  // from SIGINT to its exit
  long dumped_items = 0;      // as the bridge reported its dump
  long lost_items = 0;        // items the recorder reported lost
  long failed_exchanges = 0;  // device exchanges without a reply, over the whole run
  long devsim_requests = 0;   // what the devsim processes counted, over the whole run
  long devsim_replies = 0;
  std::map<std::string, long> devsim_json_requests;  // by device name
  std::vector<std::string> bridge_lines;  // everything the bridge printed
};

class Rig {
 public:
  explicit Rig(RigConfig config);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // devsim ready, then the bridge running; false after printing why.
  bool start();
  bool bridge_running();
  pid_t bridge_pid() const;
  // The bridge's usage as soon as it reported running.
  ProcessUsage bridge_usage_at_start() const { return bridge_usage_at_start_; }
  std::vector<pid_t> devsim_pids() const;
  // Bytes the bridge has printed so far.
  size_t bridge_output_bytes() const;
  std::string dump_path() const { return config_.folder + "/traffic.json"; }
  // The bridge first (so that no exchange times out), then devsim.
  RigStop stop();

 private:
  bool start_devsim(const std::vector<SimDevice>& devices);
  Json::Value bridge_config() const;
  static void print_lines(const char* program, const test_support::ChildProcess& process);

  RigConfig config_;
  std::vector<std::unique_ptr<test_support::ChildProcess>> devsims_;
  std::unique_ptr<test_support::ChildProcess> bridge_;
  ProcessUsage bridge_usage_at_start_;
};

}  // namespace bench
