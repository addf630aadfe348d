#include "global_resources.h"

#include "config_members.h"
#include "config_problems.h"
#include "json.h"

#include <cstdio>

void report_wrong_config_member(const std::string& member, const std::string& path) {
  printf("Wrong type of member '%s' in config file: %s\n", member.c_str(), path.c_str());
}

std::optional<orvek::dds::DataRepresentationId_t> read_data_representation(const Json::Value& config,
                                                                           ConfigProblems& problems) {
  const char* member = "data_representation";
  if (!config.isMember(member)) {
    // The default goes through the same lookup as a configured name, so both yield the same type
    // of identifier.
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

std::shared_ptr<GlobalResources> GlobalResources::create(const std::string& path, std::string& mode,
                                                         const ContextSource& context_source) {
  auto resources = std::make_shared<GlobalResources>();
  if (!resources->init(path, mode, context_source)) return nullptr;
  return resources;
}

bool GlobalResources::init(const std::string& path, std::string& mode, const ContextSource& context_source) {
  config_ = Json::parse_file(path);
  if (!config_.isObject()) {
    printf("Failed to load json file: %s\n", path.c_str());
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

    member = "recorder_dump_path";
    if (config_.isMember(member)) recorder_ = std::make_shared<JsonRecorder>(config_[member].asString());

    dds_context_ = context_source();
    if (!dds_context_) {
      printf("Failed to create dds context\n");
      return false;
    }
    dds_context_->set_writer_representation(*representation);

    const Json::Value devices = config_.get("devices", Json::Value());
    if (!devices.isObject()) {
      printf("No member 'devices' in config file: %s\n", path.c_str());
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
        printf("Failed to create DeviceInstance by json: [name = %s], [json = %s].\n", name.c_str(),
               entry.toStyledString().c_str());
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
