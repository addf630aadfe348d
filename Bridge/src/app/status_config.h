#pragma once
// The "bridge_status" member of the configuration: where and how often the bridge
// publishes its status, or that it does not. Every member is optional, and so is
// "bridge_status" itself:
//
//   "bridge_status": {"topic": "bridge_status", "period_ms": 1000, "enabled": true}
//
// The topic is put after "topic_prefix", as a worker's is. Start-up and the
// configuration check read it alike.

#include <json/json.h>

#include <chrono>
#include <optional>
#include <string>

class ConfigProblems;

struct StatusConfig {
  static constexpr std::chrono::milliseconds kMinPeriod{100};
  static constexpr std::chrono::milliseconds kMaxPeriod{60000};

  bool enabled = true;
  std::string topic = "bridge_status";
  std::chrono::milliseconds period{1000};
};

// The settings of `config`, or nothing after every problem has been reported.
std::optional<StatusConfig> read_status_config(const Json::Value& config, ConfigProblems& problems);
