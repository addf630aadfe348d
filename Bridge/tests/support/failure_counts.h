#pragma once
// Device failures as the bridge's log accounts for them: the failures printed in full
// plus the counts of the summary lines ("Device NAME failed N more times in T s: ...").

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct FailureCounts {
  long no_response = 0;   // "No response message from UDP"
  long check_failed = 0;  // "Failed to check response data"
  long parse_failed = 0;  // "Parse response failed"
};

// Per device name. The full "Failed to check response data" and "Parse response failed"
// lines do not name their device: they count under "".
inline std::map<std::string, FailureCounts> count_failures(const std::vector<std::string>& lines) {
  struct Kind {
    const char* name;
    long FailureCounts::*count;
  };
  static const Kind kinds[] = {
      {"No response message from UDP", &FailureCounts::no_response},
      {"Failed to check response data", &FailureCounts::check_failed},
      {"Parse response failed", &FailureCounts::parse_failed},
  };
  const std::string no_response = "No response message from UDP. request = ";
  const std::string summary = "Device ";
  std::map<std::string, FailureCounts> counts;
  for (const std::string& line : lines) {
    if (line.rfind(no_response, 0) == 0) {
      const size_t name = line.find(", name = ");
      const size_t end = line.find(", config = ", name);
      if (name != std::string::npos && end != std::string::npos) {
        ++counts[line.substr(name + 9, end - name - 9)].no_response;
      }
    } else if (line.rfind("Failed to check response data. size = ", 0) == 0) {
      ++counts[""].check_failed;
    } else if (line.rfind("Parse response failed: ", 0) == 0) {
      ++counts[""].parse_failed;
    } else if (line.rfind(summary, 0) == 0 && line.find(" more times in ") != std::string::npos) {
      const std::string device = line.substr(summary.size(), line.find(" failed ") - summary.size());
      // "...: 12 x No response message from UDP, 12 x Parse response failed"
      const std::string entries = line.substr(line.find(": ") + 2) + ", ";
      for (size_t at = 0, end; (end = entries.find(", ", at)) != std::string::npos; at = end + 2) {
        const std::string entry = entries.substr(at, end - at);
        const size_t times = entry.find(" x ");
        if (times == std::string::npos) continue;
        for (const Kind& kind : kinds) {
          if (entry.compare(times + 3, std::string::npos, kind.name) == 0) {
            counts[device].*kind.count += std::atol(entry.c_str());
          }
        }
      }
    }
  }
  return counts;
}

}  // namespace test_support
