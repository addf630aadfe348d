#pragma once
// One optional object member of the configuration, such as "bridge_status" or "metrics":
// absent, its defaults hold; not an object, or with any entry wrong, it is refused
// after every problem has been reported.

#include "base/config_problems.h"

#include <json/json.h>

#include <optional>
#include <string>

// "<section>/<key>", as the problems name a section's entry.
inline std::string section_member(const char* section, const char* key) { return std::string(section) + "/" + key; }

// The settings of `section` in `config`, its entries read by `read(entry, settings)`
// from the defaults; nothing when `read`, or the section's type, reported a problem.
template <class Settings, class Read>
std::optional<Settings> read_config_section(const Json::Value& config, const char* section, ConfigProblems& problems,
                                            Read read) {
  Settings settings;
  if (!config.isMember(section)) return settings;
  const Json::Value& entry = config[section];
  if (!entry.isObject()) {
    problems.wrong_type(section);
    return std::nullopt;
  }
  const int before = problems.count();
  read(entry, settings);
  if (problems.count() != before) return std::nullopt;
  return settings;
}

// The bool entry `key` into `value` when it is given; any other type is reported.
inline void read_section_bool(const Json::Value& entry, const char* section, const char* key, bool& value,
                              ConfigProblems& problems) {
  if (!entry.isMember(key)) return;
  if (entry[key].isBool()) {
    value = entry[key].asBool();
  } else {
    problems.wrong_type(section_member(section, key));
  }
}
