#include "engine/global_resources.h"

#include "base/config_problems.h"
#include "base/json.h"
#include "base/log_event.h"
#include "dds/profile_files.h"
#include "dds/security_files.h"
#include "engine/config_members.h"

#include <algorithm>
#include <cctype>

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
  const char* member = "dds_domain";
  if (!config.isMember(member)) return 0;
  const Json::Value& value = config[member];
  long long domain = -1;
  if (value.isInt64()) {
    domain = value.asInt64();
  } else if (value.isString()) {
    const std::string text = value.asString();
    const bool digits = !text.empty() && text.size() <= 9 &&
                        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (digits) domain = std::stoll(text);
  } else if (!value.isDouble()) {  // a fraction or a number beyond 64 bits is a wrong value
    problems.wrong_type(member);
    return std::nullopt;
  }
  if (domain < 0 || domain > orvek::dds::kMaxDomainId) {
    const std::string shown = value.isString() ? json_quoted(value.asString()) : Json::write_compact(value);
    problems.wrong_value(member, shown + " is not a DDS domain (a whole number from 0 to " +
                                     std::to_string(orvek::dds::kMaxDomainId) + ")");
    return std::nullopt;
  }
  return static_cast<eprosima::fastdds::dds::DomainId_t>(domain);
}

namespace {

// The bridge's own participant; none, after the line that says why, when a profile file
// it is told to use cannot be used, or the DDS Security set-up its profile asks for
// cannot start (never the middleware's defaults, an open bus, instead).
std::shared_ptr<orvek::dds::Context> bridge_context(eprosima::fastdds::dds::DomainId_t domain) {
  for (const auto& check : {orvek::dds::default_profiles_problem, orvek::dds::default_participant_security_problem}) {
    if (const std::string problem = check(); !problem.empty()) {
      log_event(LOG_ERR, nullptr, "%s\n", problem.c_str());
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
  config_ = Json::parse_file(path);
  if (!config_.isObject()) {
    log_event(LOG_ERR, nullptr, "Failed to load json file: %s\n", path.c_str());
    return false;
  }
  ConfigProblems unknown_members(path);
  report_unknown_members(config_, unknown_members);

  // The member being applied, so that a value of the wrong JSON kind is reported by name.
  std::string member;
  try {
    member = "protocol_json_port";
    // Fetched with the default, then converted: a null port gives 0, not the default.
    const int json_port = Json::to_int(config_.get(member, kDefaultJsonPort));
    member = "protocol_fastbinary_port";
    const int fastbinary_port = Json::to_int(config_.get(member, kDefaultFastBinaryPort));

    ConfigProblems problems(path);
    const auto representation = read_data_representation(config_, problems);
    if (!representation) return false;
    const auto domain = read_dds_domain(config_, problems);
    if (!domain) return false;

    member = "recorder_dump_path";
    if (config_.isMember(member)) recorder_ = std::make_shared<JsonRecorder>(config_[member].asString());

    dds_context_ = context_source ? context_source() : bridge_context(*domain);
    if (!dds_context_) {
      log_event(LOG_ERR, nullptr, "Failed to create dds context\n");
      return false;
    }
    dds_context_->set_writer_representation(*representation);

    const Json::Value devices = config_.get("devices", Json::Value());
    if (!devices.isObject()) {
      log_event(LOG_ERR, nullptr, "No member 'devices' in config file: %s\n", path.c_str());
      return false;
    }
    const bool use_imu = mode == "use_imu";
    for (const std::string& name : devices.getMemberNames()) {
      if (!use_imu && name.find("IMU") != std::string::npos) continue;
      member = "devices/" + name;
      Json::Value entry = devices[name];
      if (!entry.isObject()) {
        report_wrong_config_member(member, path);
        return false;
      }
      entry["protocol_json_port"] = json_port;
      entry["protocol_fastbinary_port"] = fastbinary_port;
      std::shared_ptr<DeviceInstance> device = DeviceInstance::create_by_json(name, entry);
      if (!device) {
        log_event(LOG_ERR, name.c_str(), "Failed to create DeviceInstance by json: [name = %s], [json = %s].\n",
                  name.c_str(), entry.toStyledString().c_str());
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
