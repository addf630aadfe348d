/*
 * Reads the optional section for the bridge's own status over the defaults. A wrong entry is
 * reported and the others are still read, so one run shows all problems; the shared section reader
 * then drops the result.
 */
#include "app/status_config.h"

#include "app/config_section.h"

namespace {

const char* const kMember = "bridge_status";

void read_entries(const Json::Value& entry, StatusConfig& settings, ConfigProblems& problems) {
  read_section_bool(entry, kMember, "enabled", settings.enabled, problems);
  if (entry.isMember("topic")) {
    const Json::Value& topic = entry["topic"];
    if (!topic.isString()) {
      problems.wrong_type(section_member(kMember, "topic"));
    } else if (topic.asString().empty()) {
      problems.wrong_value(section_member(kMember, "topic"), "empty");
    } else {
      // Kept as written: the prefix is added only when the publisher is started.
      settings.topic = topic.asString();
    }
  }
  if (entry.isMember("period_ms")) {
    static constexpr WholeNumberRule kPeriod{"a status period in milliseconds", StatusConfig::kMinPeriod.count(),
                                             StatusConfig::kMaxPeriod.count()};
    // Without a number from the reader the period keeps its default, 1000 ms.
    if (const auto period =
            read_whole_number(entry["period_ms"], kPeriod, section_member(kMember, "period_ms"), problems)) {
      settings.period = std::chrono::milliseconds(*period);
    }
  }
}

}  // namespace

std::optional<StatusConfig> read_status_config(const Json::Value& config, ConfigProblems& problems) {
  return read_config_section<StatusConfig>(config, kMember, problems,
                                           [&problems](const Json::Value& entry, StatusConfig& settings) {
                                             // Reports into the same `problems` that the section
                                             // reader compares, which is how a wrong entry refuses
                                             // the section.
                                             read_entries(entry, settings, problems);
                                           });
}
