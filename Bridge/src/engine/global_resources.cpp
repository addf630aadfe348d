#include "engine/global_resources.h"

#include "base/config_problems.h"
#include "base/duplicate_members.h"
#include "base/json.h"
#include "base/log_event.h"
#include "base/printable_text.h"
#include "dds/profile_files.h"
#include "dds/security_files.h"
#include "engine/config_members.h"
#include "engine/worker_devices.h"

std::optional<int> read_device_port(const Json::Value& config, const WireForm& form, ConfigProblems& problems) {
  static constexpr WholeNumberRule kPort{"a port", 1, 65535};
  const auto port = read_whole_number(config.get(form.port_member, form.default_port), kPort, form.port_member, problems);
  if (!port) return std::nullopt;
  return static_cast<int>(*port);
}

std::optional<orvek::dds::DataRepresentationId_t> read_data_representation(const Json::Value& config,
                                                                           ConfigProblems& problems) {
  const char* member = "data_representation";
  if (!config.isMember(member)) {
    return orvek::dds::data_representation_by_name(orvek::dds::kDefaultDataRepresentation);
  }
  const Json::Value& value = config[member];
  if (!value.isString()) {
    problems.wrong_type(member);
    return std::nullopt;
  }
  const auto representation = orvek::dds::data_representation_by_name(value.asString());
  if (!representation) {
    problems.wrong_value(member, json_quoted(value.asString()) + " is neither \"XCDR1\" nor \"XCDR2\"");
  }
  return representation;
}

std::optional<eprosima::fastdds::dds::DomainId_t> read_dds_domain(const Json::Value& config,
                                                                   ConfigProblems& problems) {
  static constexpr WholeNumberRule kDomain{"a DDS domain", 0, orvek::dds::kMaxDomainId};
  const auto domain = read_whole_number(config.get("dds_domain", 0), kDomain, "dds_domain", problems);
  if (!domain) return std::nullopt;
  return static_cast<eprosima::fastdds::dds::DomainId_t>(*domain);
}

std::optional<RecordingLimits> read_recording_limits(const Json::Value& config, ConfigProblems& problems) {
  // Small enough for the tests' few kilobytes, never so small that a reply is refused.
  static constexpr WholeNumberRule kBytes{"a size in bytes", 1024, std::int64_t{1} << 50};
  const auto file = read_whole_number(
      config.get("recorder_max_file_bytes", Json::UInt64(RecordingLimits::kDefaultFileBytes)), kBytes,
      "recorder_max_file_bytes", problems);
  const auto total = read_whole_number(
      config.get("recorder_max_total_bytes", Json::UInt64(RecordingLimits::kDefaultTotalBytes)), kBytes,
      "recorder_max_total_bytes", problems);
  if (!file || !total) return std::nullopt;
  if (*total < *file) {
    problems.wrong_value("recorder_max_total_bytes", std::to_string(*total) +
                                                         " is less than recorder_max_file_bytes (" +
                                                         std::to_string(*file) + "): one file would not fit");
    return std::nullopt;
  }
  return RecordingLimits{static_cast<std::uint64_t>(*file), static_cast<std::uint64_t>(*total)};
}

std::optional<bool> read_dds_security(const Json::Value& config, ConfigProblems& problems) {
  const char* member = "dds_security";
  if (!config.isMember(member)) return false;
  const Json::Value& value = config[member];
  if (!value.isString()) {
    problems.wrong_type(member);
    return std::nullopt;
  }
  if (value.asString() == "required") return true;
  if (value.asString() == "optional") return false;
  problems.wrong_value(member, json_quoted(value.asString()) + " is neither \"required\" nor \"optional\"");
  return std::nullopt;
}

namespace {

// The bridge's own participant; none, after the line that says why, when a profile file
// it is told to use cannot be used, or the DDS Security set-up its profile asks for
// cannot start (never the middleware's defaults, an open bus, instead), or when
// security is `required` and the profile leaves part of it out.
std::shared_ptr<orvek::dds::Context> bridge_context(eprosima::fastdds::dds::DomainId_t domain, bool required) {
  for (const auto& check : {orvek::dds::default_profiles_problem, orvek::dds::default_participant_security_problem}) {
    if (const std::string problem = check(); !problem.empty()) {
      log_event(LOG_ERR, nullptr, "%s\n", problem.c_str());
      return nullptr;
    }
  }
  if (required) {
    if (const std::string missing = orvek::dds::default_participant_security_not_in_force(); !missing.empty()) {
      log_event(LOG_ERR, nullptr,
                "DDS Security is required (\"dds_security\": \"required\") but the participant profile has no %s: "
                "set FASTDDS_DEFAULT_PROFILES_FILE to the profile.xml of the bridge's keys (make-keys.sh --install)\n",
                missing.c_str());
      return nullptr;
    }
  }
  return orvek::dds::Context::create(domain, orvek::dds::participant_name_on_this_host("talvex-bridge"));
}

}  // namespace

std::shared_ptr<GlobalResources> GlobalResources::create(const std::string& path, std::string& mode,
                                                         const ContextSource& context_source) {
  auto resources = std::make_shared<GlobalResources>();
  if (!resources->init(path, mode, context_source)) return nullptr;
  return resources;
}

bool GlobalResources::init(const std::string& path, std::string& mode, const ContextSource& context_source) {
  std::string read_error;
  config_ = Json::parse_file(path, config_text_, read_error);
  if (!read_error.empty()) {
    log_event(LOG_ERR, nullptr, "Failed to load json file: %s: %s\n", printable_text(path).c_str(), read_error.c_str());
    return false;
  }
  if (!config_.isObject()) {
    log_event(LOG_ERR, nullptr, "Failed to load json file: %s\n", printable_text(path).c_str());
    return false;
  }
  ConfigProblems problems(path);
  report_duplicate_members(config_text_, problems);
  if (problems.count() != 0) return false;
  ConfigProblems unknown_members(path);
  report_unknown_members(config_, unknown_members);
  warn_of_workers_without_devices(config_);

  // The member being applied, so that a value of the wrong JSON kind is reported by name.
  std::string member;
  try {
    int ports[kWireFormCount];
    for (const WireForm& form : kWireForms) {
      const auto port = read_device_port(config_, form, problems);
      if (!port) return false;
      ports[wire_form_index(form)] = *port;
    }

    const auto representation = read_data_representation(config_, problems);
    if (!representation) return false;
    const auto domain = read_dds_domain(config_, problems);
    if (!domain) return false;
    const auto security_required = read_dds_security(config_, problems);
    if (!security_required) return false;

    const auto limits = read_recording_limits(config_, problems);
    if (!limits) return false;
    member = "recorder_dump_path";
    if (config_.isMember(member)) recorder_ = std::make_shared<JsonRecorder>(config_[member].asString(), *limits);

    dds_context_ = context_source ? context_source() : bridge_context(*domain, *security_required);
    if (!dds_context_) {
      log_event(LOG_ERR, nullptr, "Failed to create dds context\n");
      return false;
    }
    dds_context_->set_writer_representation(*representation);

    const Json::Value devices = config_.get("devices", Json::Value());
    if (!devices.isObject()) {
      log_event(LOG_ERR, nullptr, "No member 'devices' in config file: %s\n", printable_text(path).c_str());
      return false;
    }
    // Over every device, whatever the mode, as the check does.
    DeviceInstance::check_addresses(devices, problems);
    if (problems.count() != 0) return false;
    const bool use_imu = mode == "use_imu";
    for (const std::string& name : devices.getMemberNames()) {
      if (!DeviceInstance::created_in_mode(name, use_imu)) continue;
      member = "devices/" + name;
      Json::Value entry = devices[name];
      if (!entry.isObject()) {
        report_wrong_config_member(member, path);
        return false;
      }
      DeviceInstance::check_whole_numbers_by_json(member, entry, problems);
      if (problems.count() != 0) return false;
      for (const WireForm& form : kWireForms) entry[form.port_member] = ports[wire_form_index(form)];
      std::shared_ptr<DeviceInstance> device = DeviceInstance::create_by_json(name, entry);
      if (!device) {
        log_event(LOG_ERR, name.c_str(), "Failed to create DeviceInstance by json: [name = %s], [json = %s].\n",
                  printable_text(name).c_str(), entry.toStyledString().c_str());
        return false;
      }
      if (recorder_) device->set_recorder(recorder_);
      devices_[name] = device;
    }
  } catch (const Json::Exception&) {
    report_wrong_config_member(member, path);
    return false;
  }
  return true;
}
