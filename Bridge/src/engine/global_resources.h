#pragma once
// What every worker shares: the configuration, the DDS context, the devices, the recorder
// and the watch on its loops' progress.

#include "dds/context.h"
#include "dds/data_representation.h"
#include "devices/device_instance.h"
#include "devices/wire_form.h"
#include "engine/cycle_counts.h"
#include "engine/progress_monitor.h"
#include "recording/recorder.h"

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class ConfigProblems;

class GlobalResources {
 public:
  // Where the DDS context comes from: the process's own participant (when empty) unless
  // a caller that builds many configurations in one process shares one.
  using ContextSource = std::function<std::shared_ptr<orvek::dds::Context>()>;

  // Built from the configuration file, or empty after the reason has been printed. The
  // process's own participant is "talvex-bridge@<host name>" on the configured domain,
  // created only when its DDS Security set-up, if asked for, is sound.
  static std::shared_ptr<GlobalResources> create(const std::string& path, std::string& mode,
                                                 const ContextSource& context_source = {});
  bool init(const std::string& path, std::string& mode, const ContextSource& context_source = {});

  // Read directly by the application and the workers; not changed while workers run,
  // except dds_context_, which the application resets at shutdown.
  Json::Value config_;
  // The bytes config_ was parsed from, so that the status hashes exactly those.
  std::string config_text_;
  std::shared_ptr<orvek::dds::Context> dds_context_;
  std::unordered_map<std::string, std::shared_ptr<DeviceInstance>> devices_;
  std::shared_ptr<MessageRecorder> recorder_;
  // Every loop of the workers registers here, for the watchdog.
  ProgressMonitor progress_;
  // Requests taken from the bus for names that are no device, counted by every worker.
  std::shared_ptr<std::atomic<std::uint64_t>> unknown_requests_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The counts of every whole-robot worker, added by its run() on the main thread before
  // the status starts.
  std::vector<std::shared_ptr<const CycleCounts>> cycle_counts_;
};

// The device port of a wire form, its port member ("protocol_json_port",
// "protocol_fastbinary_port"): a whole number from 1 to 65535 (ConfigProblems'
// WholeNumberRule), the form's default port when absent. Nothing, after the problem has
// been reported, for anything else: null and booleans included, which would send every
// device's datagrams to port 0 or 1. Start-up and the configuration check read it alike.
std::optional<int> read_device_port(const Json::Value& config, const WireForm& form, ConfigProblems& problems);

// The encoding of the response writers that "data_representation" names: XCDR1 when the
// member is absent. Nothing, after the problem has been reported, for a value other than
// the text "XCDR1" or "XCDR2". Start-up and the configuration check read it alike.
std::optional<orvek::dds::DataRepresentationId_t> read_data_representation(const Json::Value& config,
                                                                           ConfigProblems& problems);

// The recorder's limits, "recorder_max_file_bytes" and "recorder_max_total_bytes": 1 GiB
// and 4 GiB when absent. Nothing, after the problem has been reported, for anything but
// whole numbers from 1024, or a total smaller than one file.
std::optional<RecordingLimits> read_recording_limits(const Json::Value& config, ConfigProblems& problems);

// The DDS domain that "dds_domain" names: 0 when the member is absent. Nothing, after the
// problem has been reported, for anything but a whole number (or a text of its digits)
// from 0 to orvek::dds::kMaxDomainId.
std::optional<eprosima::fastdds::dds::DomainId_t> read_dds_domain(const Json::Value& config,
                                                                   ConfigProblems& problems);

// "dds_security": "required" (true) makes start-up refuse a participant without
// authentication, access control and encryption; "optional", the default (false), runs
// on whatever the DDS profile gives. Nothing after the problem has been reported, for
// any other value.
std::optional<bool> read_dds_security(const Json::Value& config, ConfigProblems& problems);
