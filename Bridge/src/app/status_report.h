#pragma once
// The bridge's status as it is published: what the bridge is (host, build, the
// configuration it read, its modes), how long it has run, its recorder, and for every
// device its level by the health rules (health_rules.h) with its activity over the last
// period and since the start. Each make() closes a period: the next one counts from
// there. Reads the devices' health from any thread; one caller at a time.

#include "dds/Talvex.h"
#include "devices/device_instance.h"
#include "engine/cycle_counts.h"
#include "recording/recorder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class StatusReport {
 public:
  using Clock = std::chrono::steady_clock;

  // `about` holds what stays the same for the whole run: host, version, configuration,
  // modes, start time and period. `devices` by name, with the configuration's "devices"
  // section for their addresses. The run started at `start`. `unknown_requests` counts
  // the requests for names that are no device; `cycle_counts` are the whole-robot
  // workers' counts.
  StatusReport(Talvex::BridgeStatus about,
               const std::unordered_map<std::string, std::shared_ptr<DeviceInstance>>& devices,
               const Json::Value& device_section, std::shared_ptr<MessageRecorder> recorder, Clock::time_point start,
               std::shared_ptr<const std::atomic<std::uint64_t>> unknown_requests,
               std::vector<std::shared_ptr<const CycleCounts>> cycle_counts = {});

  // The status at `now` (steady) and `now_wall_ns`; `state` is "running" or "stopped".
  Talvex::BridgeStatus make(const char* state, Clock::time_point now, std::uint64_t now_wall_ns);

 private:
  struct Device {
    std::shared_ptr<DeviceInstance> device;
    std::string address;
    DeviceHealth::Reading previous;
  };

  Talvex::DeviceStatus device_status(Device& device, Clock::time_point now, std::uint64_t now_wall_ns,
                                     std::chrono::duration<double> period);
  void add_recorder(Talvex::BridgeStatus& status);

  Talvex::BridgeStatus about_;
  std::vector<Device> devices_;  // by name
  std::shared_ptr<MessageRecorder> recorder_;
  std::shared_ptr<const std::atomic<std::uint64_t>> unknown_requests_;
  std::vector<std::shared_ptr<const CycleCounts>> cycle_counts_;
  std::uint64_t unknown_before_ = 0;
  Clock::time_point start_;
  Clock::time_point period_start_;
};

// What the recorder did so far: its state ("off", "recording" or "failed"), its file
// and its totals. Any thread.
struct RecorderFigures {
  const char* state = "off";
  std::string file;
  DumpWriter::Totals totals;
};
RecorderFigures recorder_figures(const std::shared_ptr<MessageRecorder>& recorder);

// SHA-256 of `text` in lowercase hex, as sha256sum prints it for a file of those bytes.
std::string text_sha256(const std::string& text);
