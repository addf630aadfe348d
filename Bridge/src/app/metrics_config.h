#pragma once
// The "metrics" member of the configuration: whether the bridge serves its figures to
// Prometheus, and on which address. Off unless asked for; on this host's loopback
// unless an address beyond it is both given and allowed:
//
//   "metrics": {"enabled": true, "listen_address": "127.0.0.1:9464", "beyond_loopback": false}
//
// Start-up and the configuration check read it alike.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>

class ConfigProblems;

struct MetricsConfig {
  bool enabled = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 9464;

  // "host:port", as the HTTP server takes it.
  std::string listen_address() const { return host + ":" + std::to_string(port); }
};

// The settings of `config`, or nothing after every problem has been reported.
std::optional<MetricsConfig> read_metrics_config(const Json::Value& config, ConfigProblems& problems);
