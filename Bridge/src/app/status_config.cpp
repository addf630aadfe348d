#include "app/status_config.h"

#include "base/config_problems.h"

namespace {

const char* const kMember = "bridge_status";

std::string member_of(const char* key) { return std::string(kMember) + "/" + key; }

}  // namespace

std::optional<StatusConfig> read_status_config(const Json::Value& config, ConfigProblems& problems) {
  StatusConfig settings;
  if (!config.isMember(kMember)) return settings;
  const Json::Value& entry = config[kMember];
  if (!entry.isObject()) {
    problems.wrong_type(kMember);
    return std::nullopt;
  }
  const int before = problems.count();

  if (entry.isMember("enabled")) {
    if (entry["enabled"].isBool()) {
      settings.enabled = entry["enabled"].asBool();
    } else {
      problems.wrong_type(member_of("enabled"));
    }
  }
  if (entry.isMember("topic")) {
    const Json::Value& topic = entry["topic"];
    if (!topic.isString()) {
      problems.wrong_type(member_of("topic"));
    } else if (topic.asString().empty()) {
      problems.wrong_value(member_of("topic"), "empty");
    } else {
      settings.topic = topic.asString();
    }
  }
  if (entry.isMember("period_ms")) {
    static constexpr WholeNumberRule kPeriod{"a status period in milliseconds", StatusConfig::kMinPeriod.count(),
                                             StatusConfig::kMaxPeriod.count()};
    if (const auto period = read_whole_number(entry["period_ms"], kPeriod, member_of("period_ms"), problems)) {
      settings.period = std::chrono::milliseconds(*period);
    }
  }
  if (problems.count() != before) return std::nullopt;
  return settings;
}
