/*
 * Reads the optional metrics section and refuses a listen address that is malformed, or that lies
 * beyond the loopback without leave. The address is split at its last colon, both halves are
 * checked, and the loopback rule comes last, on an address known to parse. Settings may be left
 * half filled after a problem, because the shared section reader then drops them.
 */
#include "app/metrics_config.h"

#include "app/config_section.h"

#include <arpa/inet.h>

namespace {

const char* const kMember = "metrics";

// The port of "host:port": digits only, 1 to 65535; 0 when it is none.
std::uint16_t port_of(const std::string& text) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow. "00080" is read
  // as 80, "009464" is refused for its length.
  if (text.empty() || text.size() > 5) return 0;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

// Why `text` is no "IPv4-address:port"; empty when it is one, with `host` and `port` set.
std::string parse_address(const std::string& text, std::string& host, std::uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return json_quoted(text) + " has no port: write it as \"127.0.0.1:9464\"";
  in_addr address{};
  host = text.substr(0, colon);
  // Takes a dotted IPv4 address only: a name such as "localhost" is refused, and so is "::1",
  // which "::1:9464" leaves as host.
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
    return json_quoted(text) + " has no IPv4 address before its port: write it as \"127.0.0.1:9464\"";
  }
  port = port_of(text.substr(colon + 1));
  if (port == 0) return json_quoted(text) + " has no port from 1 to 65535 after its address";
  return "";
}

bool on_loopback(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

void read_entries(const Json::Value& entry, MetricsConfig& settings, ConfigProblems& problems) {
  read_section_bool(entry, kMember, "enabled", settings.enabled, problems);
  // Read before the address, whose check needs it, and not kept in the settings. With a wrong type
  // it stays false.
  bool beyond_loopback = false;
  read_section_bool(entry, kMember, "beyond_loopback", beyond_loopback, problems);
  if (entry.isMember("listen_address")) {
    const Json::Value& address = entry["listen_address"];
    if (!address.isString()) {
      problems.wrong_type(section_member(kMember, "listen_address"));
    } else if (const std::string why = parse_address(address.asString(), settings.host, settings.port);
               !why.empty()) {
      problems.wrong_value(section_member(kMember, "listen_address"), why);
    } else if (!on_loopback(settings.host) && !beyond_loopback) {
      // The figures name the devices and their addresses: beyond this host only when asked.
      problems.wrong_value(section_member(kMember, "listen_address"),
                           json_quoted(address.asString()) +
                               " is not on the loopback (127.0.0.0/8): to serve the figures beyond this host, set "
                               "\"metrics\": {\"beyond_loopback\": true} as well");
    }
  }
}

}  // namespace

std::optional<MetricsConfig> read_metrics_config(const Json::Value& config, ConfigProblems& problems) {
  return read_config_section<MetricsConfig>(config, kMember, problems,
                                            [&problems](const Json::Value& entry, MetricsConfig& settings) {
                                              // Must be the `problems` that the section reader
                                              // counts before and after, or a wrong entry would
                                              // pass unnoticed.
                                              read_entries(entry, settings, problems);
                                            });
}
